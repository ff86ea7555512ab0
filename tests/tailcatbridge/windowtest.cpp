// The tunnel's receive window against the kernel's TCP as the sender: wireguard-go in a network
// namespace made by the test, a sender behind it writing a counted byte pattern, and a reader on
// the bridge's loopback port that takes it slowly (the window shrinks and closes) and then at full
// speed (the window grows). A window that grows without giving back what it held leaves the
// kernel's sender waiting on a closed window: the transfer stalls.
#include "tailcatbridge.h"
#include "tailnet/address.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Each connection gets kWords 8-byte words, word i holding i (little-endian), then a close.
constexpr std::uint64_t kWords = 5u << 20; // 40 MB
constexpr char kSender[] = R"(
import array, socket, sys, threading
data = array.array('Q', range(int(sys.argv[1]))).tobytes()
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('::', 1988))
s.listen(8)
def serve(c):
    try:
        c.sendall(data)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

std::uint8_t patternByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset / 8) >> (8 * (offset % 8)));
}

class KernelSender : public testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        struct stat st;
        if (stat("/dev/net/tun", &st) != 0)
            missing = "/dev/net/tun";
        else if (geteuid() != 0)
            missing = "root (network namespaces)";
        else if (!ok("command -v wireguard-go") || !ok("command -v wg") || !ok("command -v ip") ||
                 !ok("command -v python3"))
            missing = "wireguard-go, wg, ip or python3";
        if (!missing.empty()) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "needs " << missing;
            GTEST_SKIP() << "needs " << missing;
        }
        const std::string tag = std::to_string(getpid());
        ns = "tvww" + tag;
        // wireguard-go keeps its control sockets in one directory for all namespaces.
        dev = "tvx" + tag;
        vethHost = "tvy" + tag + "a";
        vethNas = "tvy" + tag + "b";
        const std::string net = "10.215." + std::to_string(getpid() % 250) + ".";
        const std::string hostIp = net + "1";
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
        const auto startedBy = Clock::now() + 45s;
        while (!ok(inNs("ip link show " + dev)) && Clock::now() < startedBy)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(ok(inNs("ip link show " + dev))) << "wireguard-go did not make its device";
        serverKey = tailnet::generatePrivateKey();
        keyFile = "/tmp/" + ns + ".key";
        std::ofstream(keyFile) << base64(serverKey.data(), 32) << "\n";
        chmod(keyFile.c_str(), 0600);
        ASSERT_TRUE(ok(inNs("wg set " + dev + " private-key " + keyFile + " listen-port 51820")));
        ASSERT_TRUE(ok(inNs("ip -6 addr add fd7a:7463::1/64 dev " + dev) + " && " +
                       inNs("ip link set " + dev + " up") + " && " +
                       inNs("ip -6 route add fd7a:7463:0:1::/64 dev " + dev)));
        scriptFile = "/tmp/" + ns + ".py";
        std::ofstream(scriptFile) << kSender;
        sender = std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", ns, "python3",
                                                                  scriptFile, std::to_string(kWords)});
        const auto listeningBy = Clock::now() + 45s;
        while (!ok(inNs("ss -ltn") + " | grep -q ':1988'") && Clock::now() < listeningBy)
            std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(ok(inNs("ss -ltn") + " | grep -q ':1988'")) << "the sender did not start";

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
        sender.reset();
        wg.reset();
        if (!ns.empty()) {
            ok("ip netns del " + ns);
            ok("ip link del " + vethHost);
            std::remove(keyFile.c_str());
            std::remove(scriptFile.c_str());
        }
    }

    std::string inNs(const std::string& cmd) const { return "ip netns exec " + ns + " " + cmd; }

    // A client identity the way the driver makes one, configured on the server out of band, and
    // the bridge's loopback port for it.
    std::uint64_t open(std::int32_t& port) {
        char* priv = BRTailcatNewPrivateKey();
        char* pub = BRTailcatPublicKey(priv);
        const tailnet::Key publicKey = *tailnet::parseNodeKey(pub);
        const std::string clientAddress = tailnet::deriveClientAddress(prefix, publicKey).text();
        EXPECT_TRUE(ok(inNs("wg set " + dev + " peer " + base64(publicKey.data(), 32) + " allowed-ips " +
                            clientAddress + "/128")));
        std::int32_t code = -1;
        std::uint64_t h = BRTailcatCreateWithPort(address.c_str(), priv, 1988, &code);
        BRTailcatFree(priv);
        BRTailcatFree(pub);
        EXPECT_EQ(code, 0);
        port = BRTailcatStart(h, &code);
        EXPECT_EQ(code, 0);
        return h;
    }

    std::string ns, dev, vethHost, vethNas, nasIp, keyFile, scriptFile, address;
    tailnet::Key serverKey{};
    tailnet::Prefix prefix;
    std::unique_ptr<Child> wg, sender;
};

TEST_F(KernelSender, SlowThenFastReaderGetsEverythingInOrder) {
    std::int32_t port = 0;
    std::uint64_t h = open(port);
    ASSERT_GT(port, 0);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small buffer here, so a slow read reaches the tunnel's window instead of piling up in the
    // loopback socket.
    int buffer = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    // A correctness bound, not a speed one: a normal run takes about twenty seconds, most of them slow.
    const auto deadline = Clock::now() + 90s;
    const std::uint64_t total = kWords * 8;
    std::uint64_t got = 0;
    std::vector<std::uint8_t> buf(256 * 1024);
    bool ended = false;
    std::uint64_t mismatchAt = total;
    // Reads up to `size` bytes once data comes; false at the end of the stream or the deadline.
    auto readSome = [&](std::size_t size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        ssize_t n = recv(fd, buf.data(), std::min(size, buf.size()), 0);
        if (n <= 0) {
            ended = true;
            return false;
        }
        for (ssize_t i = 0; i < n && mismatchAt == total; ++i)
            if (buf[std::size_t(i)] != patternByte(got + std::uint64_t(i)))
                mismatchAt = got + std::uint64_t(i);
        got += std::uint64_t(n);
        return mismatchAt == total;
    };
    // Slow phases (about 100 kB/s) take the window down to its least, long enough for it to halve
    // from its largest; each fast phase then grows it, often at once to the stack's whole window,
    // with the held-back part to give back. Several rounds, as a loaded machine may grow it slower.
    bool going = true;
    for (int phase = 0; going && phase < 8; ++phase) {
        const auto slowUntil = Clock::now() + 2s;
        while (going && Clock::now() < slowUntil) {
            going = readSome(2048);
            std::this_thread::sleep_for(20ms);
        }
        const std::uint64_t fastUntil = got + 4 * 1024 * 1024;
        while (going && got < fastUntil)
            going = readSome(buf.size());
    }
    while (going)
        going = readSome(buf.size());
    close(fd);
    BRTailcatClose(h);

    EXPECT_EQ(mismatchAt, total) << "the byte at " << mismatchAt << " is not the sender's";
    EXPECT_TRUE(ended) << "the stream stalled after " << got << " of " << total << " bytes";
    EXPECT_EQ(got, total);
}

} // namespace
