// The bridge against our NAS-side node (a separate process: lwIP is one per process), over a
// direct UDP path and over the relay alone.
#include "peerprocess.h"

#include "tailcatbridge.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// kSource's service sends bytes without being asked. kUnused has no service on the node, so a
// tunnel to it is refused during warm-up.
constexpr int kHttp = 1987, kEcho = 18554, kSource = 5201, kUnused = 4444;

// The same copy-then-free as in the API tests. Each tunnel gets a fresh client key unless the
// caller passes one.
std::string newKey() {
    char* k = BRTailcatNewPrivateKey();
    std::string s(k);
    BRTailcatFree(k);
    return s;
}

struct Started {
    std::uint64_t handle = 0;
    std::int32_t port = 0, code = -1;
};

// If create fails, the handle and port stay 0 and code holds the create failure. Otherwise Start's
// result overwrites code.
Started startTunnel(const std::string& address, int remotePort, std::string key = newKey()) {
    Started s;
    s.handle = BRTailcatCreateWithPort(address.c_str(), key.c_str(), remotePort, &s.code);
    if (s.handle)
        s.port = BRTailcatStart(s.handle, &s.code);
    return s;
}

std::int32_t stateOf(std::uint64_t h, std::int32_t* code = nullptr, std::int32_t* active = nullptr) {
    return BRTailcatState(h, code, active);
}

// The extra flags go after the three services, so a test can change how the node is reached
// without changing what it serves.
std::vector<std::string> nodeArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{TUNNEL_PEER, "node",
                                  "--http",    std::to_string(kHttp),
                                  "--echo",    std::to_string(kEcho),
                                  "--source",  std::to_string(kSource)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The local addresses of every listening TCP socket of this process, as the kernel lists them:
// hex address and port in /proc/net/tcp's form, "v6 " in front for IPv6 ones.
std::vector<std::string> ourListeners() {
    // Collects the inode of each socket this process has open, read from the "socket:[inode]"
    // targets of the /proc/self/fd links.
    std::set<std::string> ours;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(fds)) {
            char target[64] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "socket:[", 8) == 0)
                ours.insert(std::string(target + 8, std::strcspn(target + 8, "]")));
        }
        closedir(fds);
    }
    std::vector<std::string> found;
    // The fields of a row are read by position, with the local address second and the inode tenth.
    // Only rows in state 0A whose inode appears in ours are kept, so listeners of other processes
    // never count.
    for (std::string table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/net/" + table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state == "0A" && ours.count(inode))
                found.push_back((table == "tcp6" ? "v6 " : "") + local);
        }
    }
    return found;
}

// The port is printed as four uppercase hex digits after the fixed address text. For example, port
// 1987 gives "0100007F:07C3".
std::string loopbackEntry(int port) {
    char text[32];
    std::snprintf(text, sizeof text, "0100007F:%04X", static_cast<unsigned>(port));
    return text;
}

// Every address of this machine other than 127.0.0.1 that a connection could come in on: another
// IPv4 loopback address, ::1, and the addresses of every other interface that is up.
std::vector<sockaddr_storage> otherLocalAddresses() {
    std::vector<sockaddr_storage> out;
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &v4->sin_addr);
    out.push_back(ss);
    ss = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    out.push_back(ss);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))
                continue;
            ss = {};
            if (a->ifa_addr->sa_family == AF_INET)
                std::memcpy(&ss, a->ifa_addr, sizeof(sockaddr_in));
            else if (a->ifa_addr->sa_family == AF_INET6)
                std::memcpy(&ss, a->ifa_addr, sizeof(sockaddr_in6));
            else
                continue;
            out.push_back(ss);
        }
        freeifaddrs(list);
    }
    return out;
}

std::string textOf(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    return text;
}

// to is taken by value, so setting the port here changes only this copy. The length passed to
// connect matches the family. The result is true only if the connect succeeds, and the socket is
// closed either way.
bool connects(sockaddr_storage to, int port) {
    socklen_t len = sizeof(sockaddr_in);
    if (to.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(static_cast<std::uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof(sockaddr_in6);
    }
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

class DirectNode : public testing::Test {
protected:
    PeerProcess node{nodeArgs()};
    void SetUp() override { ASSERT_TRUE(node.ready()); }
};

// Three requests on one tunnel show that the listener serves more than one connection. After Close
// the state is 4 with code 3, and nothing accepts on the port.
TEST_F(DirectNode, ForwardsHttpThroughTheLoopbackPort) {
    auto t = startTunnel(node["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    ASSERT_GT(t.port, 0);
    std::int32_t code = -1;
    EXPECT_EQ(stateOf(t.handle, &code), 2);
    EXPECT_EQ(code, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(httpGet(t.port).find("{\"version\":\"tunnel-peer\"}"), std::string::npos);
    BRTailcatClose(t.handle);
    EXPECT_EQ(stateOf(t.handle, &code), 4);
    EXPECT_EQ(code, 3);
    EXPECT_LT(connectLoopback(t.port), 0) << "listener still open after close";
}

// A running tunnel has a port to give, and a second start must still give none.
TEST_F(DirectNode, RunningTunnelStartedAgainGivesNoPortAndFour) {
    auto t = startTunnel(node["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    ASSERT_GT(t.port, 0);
    std::int32_t code = -1;
    EXPECT_EQ(BRTailcatStart(t.handle, &code), 0);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(stateOf(t.handle, &code), 2);
    EXPECT_EQ(code, 0);
    EXPECT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos);
    BRTailcatClose(t.handle);
}

// The loopback port carries the NAS's API and video: nobody else on the user's network may reach it.
TEST_F(DirectNode, ListensOnIpv4LoopbackOnly) {
    auto t = startTunnel(node["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    // Nothing else of the bridge or its client listens either.
    EXPECT_EQ(ourListeners(), std::vector<std::string>{loopbackEntry(t.port)});
    for (const auto& address : otherLocalAddresses())
        EXPECT_FALSE(connects(address, t.port)) << "reached through " << textOf(address);
    EXPECT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos);
    BRTailcatClose(t.handle);
}

// Each byte depends on its position, so a dropped, doubled or reordered chunk shows up as a
// mismatch.
TEST_F(DirectNode, CarriesFiveMegabytesBothWaysIntact) {
    auto t = startTunnel(node["address"], kEcho);
    ASSERT_EQ(t.code, 0);
    int fd = connectLoopback(t.port);
    ASSERT_GE(fd, 0);
    std::string data(5 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 2654435761u >> 13);
    // The echo sends data back while the writer is still sending. One thread that only wrote 5 MB
    // without reading could block once the buffers in both directions are full.
    std::thread writer([&] {
        send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
    });
    std::string echoed = readAll(fd, 10000);
    writer.join();
    close(fd);
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
    BRTailcatClose(t.handle);
}

// Each handle has its own loopback port and remote service. Closing the API tunnel must leave the
// echo tunnel serving a new connection.
TEST_F(DirectNode, TwoHandlesToTwoServicesAtOnce) {
    auto api = startTunnel(node["address"], kHttp);
    auto rtsp = startTunnel(node["address"], kEcho);
    ASSERT_EQ(api.code, 0);
    ASSERT_EQ(rtsp.code, 0);
    EXPECT_NE(api.handle, rtsp.handle);
    int fd = connectLoopback(rtsp.port);
    send(fd, "ping", 4, MSG_NOSIGNAL);
    EXPECT_NE(httpGet(api.port).find("tunnel-peer"), std::string::npos);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), "ping");
    close(fd);
    BRTailcatClose(api.handle);
    // The other tunnel is untouched by the first one's teardown.
    fd = connectLoopback(rtsp.port);
    send(fd, "pong", 4, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), "pong");
    close(fd);
    BRTailcatClose(rtsp.handle);
}

// Start answers port 0 with code 5, and State answers 3 with code 5. A later Start answers code 4
// and leaves that failed state as it was.
TEST_F(DirectNode, RefusedWarmUpFailsWithFiveAndTheHandleCannotStartAgain) {
    auto t = startTunnel(node["address"], kUnused);
    EXPECT_EQ(t.port, 0);
    EXPECT_EQ(t.code, 5);
    std::int32_t code = -1;
    EXPECT_EQ(stateOf(t.handle, &code), 3);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(BRTailcatStart(t.handle, &code), 0);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(stateOf(t.handle, &code), 3);
    EXPECT_EQ(code, 5);
    BRTailcatClose(t.handle);
}

// After the node closes its HTTP service, a request through the tunnel gets nothing. The tunnel
// stays in state 2, but its code becomes 8. One good forward after the service reopens puts the
// code back to 0.
TEST_F(DirectNode, ForwardDialFailureSetsEightUntilTheNextGoodForward) {
    auto t = startTunnel(node["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    node.command("close " + std::to_string(kHttp));
    EXPECT_EQ(httpGet(t.port), "");
    std::int32_t code = -1;
    EXPECT_EQ(stateOf(t.handle, &code), 2);
    EXPECT_EQ(code, 8);
    node.command("open " + std::to_string(kHttp));
    EXPECT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos);
    EXPECT_EQ(stateOf(t.handle, &code), 2);
    EXPECT_EQ(code, 0);
    BRTailcatClose(t.handle);
}

// Each of the 32 connections gets its byte echoed before the next is opened, so all of them are
// forwarding when active is read. The 33rd is accepted by the kernel but closed without a byte in
// under 2 s, and the count stays at 32. After the 32 are closed, active is polled up to 100 times
// 20 ms for it to reach 0.
TEST_F(DirectNode, ThirtyThirdConnectionIsClosedAtOnce) {
    auto t = startTunnel(node["address"], kEcho);
    ASSERT_EQ(t.code, 0);
    std::vector<int> open;
    for (int i = 0; i < 32; ++i) {
        int fd = connectLoopback(t.port);
        ASSERT_GE(fd, 0);
        send(fd, "x", 1, MSG_NOSIGNAL);
        ASSERT_EQ(readAll(fd, 5000, 1), "x") << "connection " << i;
        open.push_back(fd);
    }
    std::int32_t active = -1;
    EXPECT_EQ(stateOf(t.handle, nullptr, &active), 2);
    EXPECT_EQ(active, 32);
    int extra = connectLoopback(t.port);
    ASSERT_GE(extra, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readAll(extra, 3000), ""); // closed without a byte
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    close(extra);
    EXPECT_EQ(stateOf(t.handle, nullptr, &active), 2);
    EXPECT_EQ(active, 32);
    for (int fd : open)
        close(fd);
    for (int i = 0; i < 100 && active != 0; ++i) {
        std::this_thread::sleep_for(20ms);
        stateOf(t.handle, nullptr, &active);
    }
    EXPECT_EQ(active, 0);
    BRTailcatClose(t.handle);
}

// Each client closes while the source is still sending. Writing into a socket whose peer has
// closed raises SIGPIPE unless the writer suppresses it, and that would end the test process. The
// last connection shows that the tunnel still serves.
TEST_F(DirectNode, PeerClosingWhileDataFlowsDoesNotKillTheProcess) {
    auto t = startTunnel(node["address"], kSource);
    ASSERT_EQ(t.code, 0);
    for (int i = 0; i < 5; ++i) {
        int fd = connectLoopback(t.port);
        EXPECT_EQ(readAll(fd, 5000, 100000).size() >= 100000, true);
        close(fd); // the bridge keeps writing into a closed socket
    }
    std::this_thread::sleep_for(300ms);
    int fd = connectLoopback(t.port); // still alive and serving
    EXPECT_EQ(readAll(fd, 5000, 1000).size() >= 1000, true);
    close(fd);
    BRTailcatClose(t.handle);
}

// Closing the handle must end a forwarded connection. The client sees end of stream within 3 s
// without closing its own side.
TEST_F(DirectNode, CloseWhileForwardingEndsTheConnections) {
    auto t = startTunnel(node["address"], kEcho);
    ASSERT_EQ(t.code, 0);
    int fd = connectLoopback(t.port);
    send(fd, "x", 1, MSG_NOSIGNAL);
    ASSERT_EQ(readAll(fd, 5000, 1), "x");
    BRTailcatClose(t.handle);
    EXPECT_EQ(readAll(fd, 3000), "");
    close(fd);
}

// A connection reset by its client before the bridge accepts it is that connection's end alone:
// the listener serves the next ones, and the tunnel stays running without an error.
TEST_F(DirectNode, ConnectionsResetBeforeTheirAcceptLeaveTheListenerServing) {
    // SO_LINGER with an on flag and a zero timeout makes close send a reset instead of a normal
    // close. Five such connections must not stop the three requests that follow, nor change the
    // state or code.
    auto t = startTunnel(node["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    for (int i = 0; i < 5; ++i) {
        int fd = connectLoopback(t.port);
        ASSERT_GE(fd, 0);
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos) << i;
    std::int32_t code = -1;
    EXPECT_EQ(stateOf(t.handle, &code), 2);
    EXPECT_EQ(code, 0);
    BRTailcatClose(t.handle);
}

// The client dials the first server address of a family it has an own address of; the others
// are never tried.
struct ServerAddressesCase {
    const char* name;
    std::vector<std::string> addresses; // the node holds only fd7a:7463::1
};

class ServerAddresses : public DirectNode, public testing::WithParamInterface<ServerAddressesCase> {};

// The tunnel-peer address subcommand builds a second address for the same node. It uses the node
// key without its 7-character "tcnode:" prefix and the node's UDP port. The given tunnel addresses
// are listed in order. A request succeeds only if the client dials fd7a:7463::1.
TEST_P(ServerAddresses, TheFirstOfTheClientsFamilyIsDialled) {
    std::vector<std::string> args{TUNNEL_PEER,       "address",
                                  "--server-public", node["node"].substr(7),
                                  "--endpoint",      "127.0.0.1:" + node["udp"]};
    for (const auto& a : GetParam().addresses) {
        args.push_back("--tunnel-addr");
        args.push_back(a);
    }
    PeerProcess made(args);
    ASSERT_FALSE(made["address"].empty());
    auto t = startTunnel(made["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    EXPECT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos);
    BRTailcatClose(t.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAddresses,
    testing::Values(ServerAddressesCase{"beforeOneNobodyHolds", {"fd7a:7463::1", "fd7a:7463::99"}},
                    ServerAddressesCase{"afterOneOfAnotherFamily", {"100.64.0.1", "fd7a:7463::1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Passes datagrams between a client and the node, counting those from the client.
class CountingUdpPath {
public:
    // Binding port 0 lets the kernel choose the port, and getsockname reads it back. If bind
    // fails, port stays 0, which the test asserts against.
    CountingUdpPath() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sin), len) == 0)
            getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    // stopping is set before the join. The pump polls with a 50 ms timeout, so it sees the flag
    // within one poll and returns.
    ~CountingUdpPath() {
        stopping = true;
        if (pump.joinable())
            pump.join();
        close(fd);
    }
    void start(int nodePort) {
        node.sin_family = AF_INET;
        node.sin_port = htons(static_cast<std::uint16_t>(nodePort));
        node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pump = std::thread([this] { run(); });
    }

    int port = 0;
    std::atomic<int> fromClient{0};

private:
    // The first datagram not from the node fixes the client address. Datagrams from the node that
    // arrive before any client has sent are dropped. Only datagrams from the client are counted.
    void run() {
        sockaddr_in client{};
        bool haveClient = false;
        std::uint8_t buf[2048];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            const bool fromNode =
                from.sin_port == node.sin_port && from.sin_addr.s_addr == node.sin_addr.s_addr;
            if (fromNode && haveClient) {
                sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                       sizeof client);
            } else if (!fromNode) {
                client = from;
                haveClient = true;
                ++fromClient;
                sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&node),
                       sizeof node);
            }
        }
    }

    int fd = -1;
    sockaddr_in node{};
    std::atomic<bool> stopping{false};
    std::thread pump;
};

// The address's keepalive is the tunnel's: an idle tunnel sends something at least that often,
// as a NAT in between forgets the path otherwise. Real time: the node's timers run on it.
TEST(Keepalive, AnIdleTunnelSendsAtTheAddressesInterval) {
    // The node is told not to listen on an endpoint of its own and to advertise the path's port
    // instead. The tunnel's datagrams therefore all pass through path. The path can start only
    // after the node is ready, because it needs the node's UDP port. With a keepalive of 1, an
    // idle 3.5 s must carry at least 2 datagrams from the client.
    CountingUdpPath path;
    ASSERT_NE(path.port, 0);
    PeerProcess node{nodeArgs({"--keepalive", "1", "--no-listen-endpoint", "--endpoint",
                               "127.0.0.1:" + std::to_string(path.port)})};
    ASSERT_TRUE(node.ready());
    path.start(std::stoi(node["udp"]));
    auto t = startTunnel(node["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    EXPECT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos);
    std::this_thread::sleep_for(1s); // what the request left to send is out
    const int before = path.fromClient;
    std::this_thread::sleep_for(3500ms);
    EXPECT_GE(path.fromClient - before, 2);
    BRTailcatClose(t.handle);
}

// The NAS restarts its node on the same identity and UDP port and forgets the tunnel's session:
// the running tunnel makes a new handshake by itself and carries connections again.
TEST(RestartedNode, SameTunnelCarriesConnectionsAgain) {
    // The restarted node uses the same private key and listens on the old UDP port. The address
    // the tunnel was created with therefore still leads to it. The loop asks again every 100 ms
    // for up to 45 s.
    const std::string nodeKey = newKey();
    auto node = std::make_unique<PeerProcess>(nodeArgs({"--private", nodeKey}));
    ASSERT_TRUE(node->ready());
    const std::string udp = (*node)["udp"];
    auto t = startTunnel((*node)["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    ASSERT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos);

    node.reset();
    node = std::make_unique<PeerProcess>(nodeArgs({"--private", nodeKey, "--listen", "127.0.0.1:" + udp}));
    ASSERT_TRUE(node->ready());
    ASSERT_EQ((*node)["udp"], udp);
    // The new session comes with the tunnel's own handshake timers, in real time.
    bool answered = false;
    const auto giveUp = std::chrono::steady_clock::now() + 45s;
    while (!answered && std::chrono::steady_clock::now() < giveUp) {
        answered = httpGet(t.port).find("tunnel-peer") != std::string::npos;
        if (!answered)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(stateOf(t.handle), 2);
    BRTailcatClose(t.handle);
}

// The starter thread blocks in warm-up, because no datagram is ever answered. Close from the main
// thread must make that Start return within 2 s with port 0 and code 7. After that the handle is
// forgotten, and State answers 4 with code 3.
TEST(Unreachable, CloseDuringWarmUpReturnsSevenAndForgetsTheHandle) {
    // A node whose only endpoint is a UDP port nobody answers on.
    PeerProcess node(nodeArgs({"--no-listen-endpoint", "--endpoint", "127.0.0.1:9"}));
    ASSERT_TRUE(node.ready());
    std::string key = newKey();
    std::int32_t code = -1;
    std::uint64_t h = BRTailcatCreateWithPort(node["address"].c_str(), key.c_str(), kHttp, &code);
    ASSERT_NE(h, 0u);
    std::atomic<std::int32_t> port{-1}, startCode{-1};
    std::thread starter([&] {
        std::int32_t c = -1;
        port = BRTailcatStart(h, &c);
        startCode = c;
    });
    // The starter thread may be slow to run on a busy machine: wait for its warm-up to begin.
    for (int i = 0; i < 500 && stateOf(h) != 1; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stateOf(h), 1);
    // A second start while the first is warming up.
    EXPECT_EQ(BRTailcatStart(h, &code), 0);
    EXPECT_EQ(code, 4);
    auto closedAt = std::chrono::steady_clock::now();
    BRTailcatClose(h);
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 2s);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(startCode, 7);
    EXPECT_EQ(stateOf(h, &code), 4);
    EXPECT_EQ(code, 3);
}

class RelayOnly : public testing::Test {
protected:
    PeerProcess relay{{TUNNEL_PEER, "relay"}};
};

// The relay prints its port and key. The node has no direct endpoint, so both tunnels reach it
// only through the relay. The 512 kB echo checks that bulk data, not only a request, crosses that
// path.
TEST_F(RelayOnly, TunnelWorksWithNoDirectPath) {
    ASSERT_TRUE(relay.ready());
    std::istringstream facts(relay["relay"]);
    std::string port, key;
    facts >> port >> key;
    PeerProcess node(nodeArgs({"--no-listen-endpoint", "--relay", "127.0.0.1:" + port + ":" + key + ":7"}));
    ASSERT_TRUE(node.ready());
    std::this_thread::sleep_for(300ms); // the node registers with the relay
    auto t = startTunnel(node["address"], kHttp);
    ASSERT_EQ(t.code, 0);
    EXPECT_NE(httpGet(t.port).find("tunnel-peer"), std::string::npos);
    auto e = startTunnel(node["address"], kEcho);
    ASSERT_EQ(e.code, 0);
    int fd = connectLoopback(e.port);
    std::string data(512 * 1024, 'r');
    std::thread writer([&] {
        send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(readAll(fd, 10000).size(), data.size());
    writer.join();
    close(fd);
    BRTailcatClose(t.handle);
    BRTailcatClose(e.handle);
}

// The node is given a relay key that is not this relay's, so the tunnel never gets a path and
// Start blocks. The closer thread closes the handle after 1.5 s. That ends Start with port 0 and
// code 7, as in the Unreachable test.
TEST_F(RelayOnly, RelayWithAnotherKeyIsNotUsed) {
    ASSERT_TRUE(relay.ready());
    std::istringstream facts(relay["relay"]);
    std::string port, key;
    facts >> port >> key;
    std::string wrongKey(64, 'a');
    PeerProcess node(
        nodeArgs({"--no-listen-endpoint", "--relay", "127.0.0.1:" + port + ":" + wrongKey + ":7"}));
    ASSERT_TRUE(node.ready());
    std::string k = newKey();
    std::int32_t code = -1;
    std::uint64_t h = BRTailcatCreateWithPort(node["address"].c_str(), k.c_str(), kHttp, &code);
    std::thread closer([h] {
        std::this_thread::sleep_for(1500ms);
        BRTailcatClose(h);
    });
    EXPECT_EQ(BRTailcatStart(h, &code), 0);
    EXPECT_EQ(code, 7);
    closer.join();
}

} // namespace
