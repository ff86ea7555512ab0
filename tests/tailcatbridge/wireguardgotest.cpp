// The bridge against an independent WireGuard peer: wireguard-go in a network namespace made by
// the test, with an HTTP server behind it, reached through the bridge's loopback port.
#include "peerprocess.h"

#include "wireguardgopeer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the command through the shell with stderr merged into stdout and returns all it printed,
// read in 4096-byte chunks until the pipe is empty. If popen fails the result is empty, so a later
// find returns npos and the caller's assertion reports it.
std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Written to a file and run in the namespace by the fixture. '/big' answers 5242880 bytes of 'x'
// and any other path a small JSON body. Each reply carries Content-Length and Connection: close.
// It listens on the IPv6 wildcard at 1987, which must equal the plan's port so the fixture's
// readiness check and the bridge both find it.
constexpr char kServer[] = R"(
import http.server, socket
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        body = b'x' * 5242880 if self.path == '/big' else b'{"version":"wireguard-go"}'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class S(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
S(('::', 1987), H).serve_forever()
)";

class WireGuardGo : public WireGuardGoPeer {
protected:
    // Prefixes and the 10.213 net are only this suite's, so its namespace, devices and veth
    // addresses differ from those of other WireGuardGoPeer suites. Without any of the three tools
    // the fixture skips, or fails when CI is "true".
    WireGuardGo()
        : WireGuardGoPeer({.nsPrefix = "tvwg",
                           .devPrefix = "tvg",
                           .vethPrefix = "tvw",
                           .net = "10.213",
                           .tools = {"wireguard-go", "wg", "ip"},
                           .script = kServer,
                           .scriptArgs = {},
                           .port = 1987,
                           .server = "the HTTP server"}) {}
};

TEST_F(WireGuardGo, HttpThroughTheTunnelAfterAStandardHandshake) {
    auto id = addClient();
    std::int32_t port = 0;
    std::uint64_t h = open(id, port);
    ASSERT_GT(port, 0);
    EXPECT_NE(httpGet(port).find("{\"version\":\"wireguard-go\"}"), std::string::npos);
    // Each line of latest-handshakes is a base64 peer key, a tab, then the time of that peer's
    // last handshake in seconds, 0 when there was none.
    std::string handshakes = sh(inNs("wg show " + dev + " latest-handshakes"));
    auto line = handshakes.find(base64(id.publicKey.data(), 32));
    ASSERT_NE(line, std::string::npos) << handshakes;
    // Reads the number after the tab that follows this identity's key. A nonzero value shows
    // wireguard-go itself completed a handshake with the bridge's key, not only that bytes came
    // back.
    EXPECT_NE(std::atol(handshakes.c_str() + handshakes.find('\t', line) + 1), 0) << handshakes;
    BRTailcatClose(h);
}

TEST_F(WireGuardGo, FiveMegabytesArriveWhole) {
    auto id = addClient();
    std::int32_t port = 0;
    std::uint64_t h = open(id, port);
    std::string reply = httpGet(port, "/big");
    // The body begins after the blank line that ends the headers, so the byte count past those 4
    // separator bytes must be exactly 5242880.
    auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(reply.size() - body - 4, 5242880u);
    EXPECT_EQ(reply.find_first_not_of('x', body + 4), std::string::npos);
    BRTailcatClose(h);
}

// Two identities derive two addresses inside one prefix, so the server holds two peers. The 5 MB
// download runs on a thread while the short request goes through the other handle. r1 is checked
// as larger than the body because it still holds the headers.
TEST_F(WireGuardGo, TwoIdentitiesOfOneAddressWorkAtOnce) {
    auto api = addClient();
    auto rtsp = addClient();
    EXPECT_NE(api.address, rtsp.address);
    std::int32_t p1 = 0, p2 = 0;
    std::uint64_t h1 = open(api, p1), h2 = open(rtsp, p2);
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    std::string r1, r2;
    std::thread t([&] { r1 = httpGet(p1, "/big"); });
    r2 = httpGet(p2);
    t.join();
    EXPECT_NE(r2.find("wireguard-go"), std::string::npos);
    EXPECT_GT(r1.size(), 5242880u);
    BRTailcatClose(h1);
    BRTailcatClose(h2);
}

TEST_F(WireGuardGo, UnknownIdentityGetsNoTunnel) {
    // Not configured on the server: the handshake is never answered.
    char* priv = BRTailcatNewPrivateKey();
    std::int32_t code = -1;
    // The key is fresh and was never added with addClient, so wireguard-go has no peer for it.
    std::uint64_t h = BRTailcatCreateWithPort(address.c_str(), priv, 1987, &code);
    BRTailcatFree(priv);
    // Start is expected to block while no handshake is answered; closing the handle from this
    // thread after 2 s ends that wait, and Start must then return 0 with code 7.
    std::thread closer([h] {
        std::this_thread::sleep_for(2s);
        BRTailcatClose(h);
    });
    EXPECT_EQ(BRTailcatStart(h, &code), 0);
    EXPECT_EQ(code, 7);
    closer.join();
}

} // namespace
