// The bridge against an independent WireGuard peer: wireguard-go in a network namespace made by
// the test, with an HTTP server behind it, reached through the bridge's loopback port.
#include "peerprocess.h"

#include "tailcatbridge.h"
#include "tailnet/address.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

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

bool ok(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string base64(const std::uint8_t* d, std::size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t(d[i]) << 16 | (i + 1 < n ? std::uint32_t(d[i + 1]) << 8 : 0) |
                          (i + 2 < n ? d[i + 2] : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < n ? a[(v >> 6) & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
    }
    return out;
}

// A child process killed by pid when the test ends.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        pid = fork();
        if (pid == 0) {
            setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                usleep(20000);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid = -1;
};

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

struct Identity {
    std::string privateText;
    tailnet::Key publicKey;
    std::string address;
};

class WireGuardGo : public testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        struct stat st;
        if (stat("/dev/net/tun", &st) != 0)
            missing = "/dev/net/tun";
        else if (geteuid() != 0)
            missing = "root (network namespaces)";
        else if (!ok("command -v wireguard-go") || !ok("command -v wg") || !ok("command -v ip"))
            missing = "wireguard-go, wg or ip";
        if (!missing.empty()) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "needs " << missing;
            GTEST_SKIP() << "needs " << missing;
        }
        int id = getpid() % 250;
        ns = "tvwg" + std::to_string(getpid());
        // wireguard-go keeps its control sockets in one directory for all namespaces.
        dev = "tvg" + std::to_string(getpid());
        vethHost = "tvw" + std::to_string(getpid()) + "a";
        vethNas = "tvw" + std::to_string(getpid()) + "b";
        std::string net = "10.213." + std::to_string(id) + ".";
        hostIp = net + "1";
        nasIp = net + "2";
        ASSERT_TRUE(ok("ip netns add " + ns));
        ASSERT_TRUE(ok("ip link add " + vethHost + " type veth peer name " + vethNas));
        ASSERT_TRUE(ok("ip link set " + vethNas + " netns " + ns));
        ASSERT_TRUE(
            ok("ip addr add " + hostIp + "/30 dev " + vethHost + " && ip link set " + vethHost + " up"));
        ASSERT_TRUE(ok(inNs("ip addr add " + nasIp + "/30 dev " + vethNas) + " && " +
                       inNs("ip link set " + vethNas + " up") + " && " + inNs("ip link set lo up")));
        wg = std::make_unique<Child>(
            std::vector<std::string>{"ip", "netns", "exec", ns, "wireguard-go", "-f", dev});
        // Bounded by time, not by tries: a loaded machine starts a process slowly.
        const auto startedBy = std::chrono::steady_clock::now() + 45s;
        while (!ok(inNs("ip link show " + dev)) && std::chrono::steady_clock::now() < startedBy)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(ok(inNs("ip link show " + dev))) << "wireguard-go did not make wg0";
        serverKey = tailnet::generatePrivateKey();
        keyFile = "/tmp/" + ns + ".key";
        std::ofstream(keyFile) << base64(serverKey.data(), 32) << "\n";
        chmod(keyFile.c_str(), 0600);
        ASSERT_TRUE(ok(inNs("wg set " + dev + " private-key " + keyFile + " listen-port 51820")));
        ASSERT_TRUE(ok(inNs("ip -6 addr add fd7a:7463::1/64 dev " + dev) + " && " +
                       inNs("ip link set " + dev + " up") + " && " +
                       inNs("ip -6 route add fd7a:7463:0:1::/64 dev " + dev)));
        scriptFile = "/tmp/" + ns + ".py";
        std::ofstream(scriptFile) << kServer;
        http = std::make_unique<Child>(
            std::vector<std::string>{"ip", "netns", "exec", ns, "python3", scriptFile});
        const auto listeningBy = std::chrono::steady_clock::now() + 45s;
        while (!ok(inNs("ss -ltn") + " | grep -q ':1987'") && std::chrono::steady_clock::now() < listeningBy)
            std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(ok(inNs("ss -ltn") + " | grep -q ':1987'")) << "the HTTP server did not start";

        tailnet::TunnelAddress a;
        a.serverNode = tailnet::publicKeyOf(serverKey);
        a.serverDisco = tailnet::publicKeyOf(tailnet::generatePrivateKey());
        a.serverAddrs = {*tailnet::IpAddr::parse("fd7a:7463::1")};
        a.clientPrefixes = {{*tailnet::IpAddr::parse("fd7a:7463:0:1::"), 64}};
        a.endpoints = {{*tailnet::IpAddr::parse(nasIp), 51820}};
        address = tailnet::printTunnelAddress(a);
        prefix = a.clientPrefixes.front();
    }

    void TearDown() override {
        http.reset();
        wg.reset();
        if (!ns.empty()) {
            ok("ip netns del " + ns);
            ok("ip link del " + vethHost);
            std::remove(keyFile.c_str());
            std::remove(scriptFile.c_str());
        }
    }

    std::string inNs(const std::string& cmd) const { return "ip netns exec " + ns + " " + cmd; }

    // A client identity the way the driver makes one, configured on the server out of band.
    Identity addClient() {
        Identity id;
        char* priv = BRTailcatNewPrivateKey();
        char* pub = BRTailcatPublicKey(priv);
        id.privateText = priv;
        id.publicKey = *tailnet::parseNodeKey(pub);
        BRTailcatFree(priv);
        BRTailcatFree(pub);
        id.address = tailnet::deriveClientAddress(prefix, id.publicKey).text();
        EXPECT_TRUE(ok(inNs("wg set " + dev + " peer " + base64(id.publicKey.data(), 32) + " allowed-ips " +
                            id.address + "/128")));
        return id;
    }

    std::uint64_t open(const Identity& id, std::int32_t& port) {
        std::int32_t code = -1;
        std::uint64_t h = BRTailcatCreateWithPort(address.c_str(), id.privateText.c_str(), 1987, &code);
        EXPECT_EQ(code, 0);
        port = BRTailcatStart(h, &code);
        EXPECT_EQ(code, 0);
        return h;
    }

    std::string ns, dev, vethHost, vethNas, hostIp, nasIp, keyFile, scriptFile, address;
    tailnet::Key serverKey{};
    tailnet::Prefix prefix;
    std::unique_ptr<Child> wg, http;
};

TEST_F(WireGuardGo, HttpThroughTheTunnelAfterAStandardHandshake) {
    auto id = addClient();
    std::int32_t port = 0;
    std::uint64_t h = open(id, port);
    ASSERT_GT(port, 0);
    EXPECT_NE(httpGet(port).find("{\"version\":\"wireguard-go\"}"), std::string::npos);
    std::string handshakes = sh(inNs("wg show " + dev + " latest-handshakes"));
    auto line = handshakes.find(base64(id.publicKey.data(), 32));
    ASSERT_NE(line, std::string::npos) << handshakes;
    EXPECT_NE(std::atol(handshakes.c_str() + handshakes.find('\t', line) + 1), 0) << handshakes;
    BRTailcatClose(h);
}

TEST_F(WireGuardGo, FiveMegabytesArriveWhole) {
    auto id = addClient();
    std::int32_t port = 0;
    std::uint64_t h = open(id, port);
    std::string reply = httpGet(port, "/big");
    auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(reply.size() - body - 4, 5242880u);
    EXPECT_EQ(reply.find_first_not_of('x', body + 4), std::string::npos);
    BRTailcatClose(h);
}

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
    std::uint64_t h = BRTailcatCreateWithPort(address.c_str(), priv, 1987, &code);
    BRTailcatFree(priv);
    std::thread closer([h] {
        std::this_thread::sleep_for(2s);
        BRTailcatClose(h);
    });
    EXPECT_EQ(BRTailcatStart(h, &code), 0);
    EXPECT_EQ(code, 7);
    closer.join();
}

} // namespace
