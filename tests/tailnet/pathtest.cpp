// Which paths a node's handshakes take: a node whose direct path went quiet must try every
// candidate and the relay, and one whose path still answers keeps to it. The node runs whole
// (UDP socket, stack, relay link to a real relay); the far peer is a device of our own behind two
// UDP sockets and its own relay link, on the node's clock.
#include "relayserver.h"

#include "tailnet/constants.h"
#include "tailnet/device.h"
#include "tailnet/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Shared by the node's thread and the test's.
class TestClock final : public tailnet::Clock {
public:
    std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns.load()); }
    std::uint64_t wallNanos() const override { return 1'700'000'000'000'000'000ull + ns.load(); }
    void advance(std::chrono::nanoseconds by) { ns += by.count(); }

private:
    std::atomic<std::int64_t> ns{std::chrono::nanoseconds(1h).count()};
};

// The node follows the host's network changes, which other programs on this machine cause at any
// time; a network namespace of the test's own keeps them out.
bool ownNetworkNamespace() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    return true;
}

bool inOwnNamespace = false;

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// A TCP SYN from `src` to `dst`, port 9, where nothing listens: the stack answers it with a reset.
Bytes synPacket(const tailnet::IpAddr& src, const tailnet::IpAddr& dst) {
    Bytes p(60, 0);
    p[0] = 0x60;
    p[5] = 20; // payload length
    p[6] = 6;  // TCP
    p[7] = 64;
    std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
    std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 24);
    std::uint8_t* tcp = p.data() + 40;
    tcp[0] = 0x9c; // source port 40000
    tcp[1] = 0x40;
    tcp[3] = 9;
    tcp[7] = 1; // sequence number
    tcp[12] = 0x50;
    tcp[13] = 0x02; // SYN
    tcp[14] = tcp[15] = 0xff;
    std::uint32_t sum = 20 + 6;
    for (int i = 8; i < 40; i += 2)
        sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    for (int i = 0; i < 20; i += 2)
        sum += std::uint32_t(tcp[i]) << 8 | tcp[i + 1];
    std::uint16_t c = fold(sum);
    tcp[16] = static_cast<std::uint8_t>(c >> 8);
    tcp[17] = static_cast<std::uint8_t>(c);
    return p;
}

int udpSocket(std::uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(fd, reinterpret_cast<sockaddr*>(&sin), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
    return fd;
}

tailnet::Endpoint loopback(std::uint16_t port) {
    return {*tailnet::IpAddr::parse("127.0.0.1"), port};
}

enum Via { First, Second, Relay, kVias };
const char* const kViaNames[] = {"first endpoint", "second endpoint", "relay"};

struct Arrival {
    Via via;
    Bytes data;
};

// The far peer. Everything it receives queues up; the test thread hands the device what it chooses.
class FarPeer : public tailnet::wg::DeviceOutput {
public:
    FarPeer(TestClock& clock, const tailnet::RelayRegion& region) : device(key, clock, *this) {
        for (int i = 0; i < 2; ++i) {
            socks[i] = udpSocket(ports[i]);
        }
        relayLink = std::make_unique<tailnet::RelayLink>(
            region, key, [this](std::uint16_t, const tailnet::Key&, const std::uint8_t* d, std::size_t n) {
                push(Relay, Bytes(d, d + n));
            });
        poller = std::thread([this] { poll(); });
    }
    ~FarPeer() override {
        stopping = true;
        poller.join();
        relayLink->stop();
        for (int fd : socks)
            close(fd);
    }

    void start() { relayLink->start(); }
    bool relayUp() const { return relayLink->connected(); }
    tailnet::Endpoint endpoint(Via via) const { return loopback(ports[via]); }

    // Waits until `count` initiations have come by `via`; the rest of what came is handed on.
    bool waitForInitiations(Via via, int count, std::chrono::milliseconds limit = 5s) {
        return waitUntil([&] { return initiations[via] >= count; }, limit);
    }
    // Takes in what arrives for a while: for checks that something did not come.
    void settle(std::chrono::milliseconds span = 400ms) {
        waitUntil([] { return false; }, span);
    }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::deque<Arrival> batch;
            {
                std::unique_lock g(mutex);
                arrived.wait_until(g, std::min(until, std::chrono::steady_clock::now() + 20ms),
                                   [&] { return !queue.empty(); });
                batch.swap(queue);
            }
            for (auto& a : batch)
                take(a);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }
    // Answers the latest initiation that came by `via`, and from then on speaks on that path.
    void answer(Via via) {
        live = via;
        auto& init = lastInitiation[via];
        ASSERT_FALSE(init.empty());
        device.receive(init.data(), init.size(), pathOf(via));
    }
    // The node's stack answers this with a reset: the node receives, then sends.
    void poke() {
        auto p = synPacket(ownAddr, nodeAddr);
        device.send(*peer, p.data(), p.size());
    }

    tailnet::Key key = tailnet::generatePrivateKey();
    tailnet::IpAddr ownAddr = *tailnet::IpAddr::parse("fd00::b"),
                    nodeAddr = *tailnet::IpAddr::parse("fd00::a");
    tailnet::wg::Device device;
    tailnet::wg::Peer* peer = nullptr;
    tailnet::Endpoint nodeEndpoint;
    tailnet::Key nodeKey{};
    std::array<int, kVias> initiations{};
    std::array<Bytes, kVias> lastInitiation;
    std::vector<std::pair<Via, std::uint32_t>> initiationLog; // by, sender index; in order of arrival
    int transports = 0, delivered = 0;

private:
    tailnet::Path pathOf(Via via) const {
        tailnet::Path p;
        if (via == Relay) {
            p.kind = tailnet::Path::Kind::Relay;
            p.relayRegion = 7;
            p.relayNode = nodeKey;
        } else {
            p.kind = tailnet::Path::Kind::Udp;
            p.udp = nodeEndpoint;
        }
        return p;
    }
    void take(const Arrival& a) {
        if (a.data.empty())
            return;
        if (a.data[0] == tailnet::wg::kTypeInitiation) {
            ++initiations[a.via];
            lastInitiation[a.via] = a.data;
            std::uint32_t id;
            std::memcpy(&id, a.data.data() + 4, 4);
            initiationLog.emplace_back(a.via, id);
        } else if (a.data[0] == tailnet::wg::kTypeTransport && a.via == live) {
            ++transports;
            device.receive(a.data.data(), a.data.size(), pathOf(a.via));
        }
    }
    void push(Via via, Bytes data) {
        std::lock_guard g(mutex);
        queue.push_back({via, std::move(data)});
        arrived.notify_all();
    }
    void poll() {
        Bytes buf(70000);
        while (!stopping) {
            pollfd p[2] = {{socks[0], POLLIN, 0}, {socks[1], POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i)
                if (p[i].revents & POLLIN) {
                    ssize_t n = recv(socks[i], buf.data(), buf.size(), 0);
                    if (n > 0)
                        push(static_cast<Via>(i), Bytes(buf.begin(), buf.begin() + n));
                }
        }
    }
    void sendToPeer(tailnet::wg::Peer& p, const std::uint8_t* d, std::size_t n, bool) override {
        sendTo(p.endpoint, d, n);
    }
    void sendTo(const tailnet::Path& path, const std::uint8_t* d, std::size_t n) override {
        if (path.kind == tailnet::Path::Kind::Relay) {
            relayLink->send(nodeKey, d, n);
            return;
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(nodeEndpoint.port);
        sendto(socks[live == Relay ? First : live], d, n, 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    void deliver(tailnet::wg::Peer&, const std::uint8_t*, std::size_t) override { ++delivered; }

    std::array<int, 2> socks{};
    std::array<std::uint16_t, 2> ports{};
    std::unique_ptr<tailnet::RelayLink> relayLink;
    std::thread poller;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Arrival> queue;
    Via live = First;
};

struct PathCase {
    const char* name;
    Via answeredBy;       // which copy of the handshake after the quiet the far peer answers
    bool freshEverywhere; // whether handshakes on that path, while it answers, go everywhere too
};

class NodePaths : public testing::Test {
protected:
    static void SetUpTestSuite() { inOwnNamespace = ownNetworkNamespace(); }

    void SetUp() override {
        ASSERT_TRUE(relayServer.ok());
        relayThread = std::thread([this] { relayServer.serve(relayStop); });
        region = {7, relayServer.port(), tailnet::publicKeyOf(relayKey), "127.0.0.1"};
        far = std::make_unique<FarPeer>(clock, region);
        far->start(); // registered with the relay before the node sends anything through it
        ASSERT_TRUE(far->waitUntil([&] { return far->relayUp(); }, 5s));

        tailnet::NodeConfig config;
        config.privateKey = nodeKey;
        config.ownAddrs = {far->nodeAddr};
        config.bind = loopback(0);
        config.relays = {region};
        config.clock = &clock;
        node = std::make_unique<tailnet::Node>(config);
        node->addPeer(
            {tailnet::publicKeyOf(far->key), std::nullopt, {tailnet::Prefix::host(far->ownAddr)}, 0},
            {{far->endpoint(First), far->endpoint(Second)}, true});
        std::string error;
        ASSERT_TRUE(node->start(error)) << error;
        far->nodeEndpoint = loopback(node->udpPort());
        far->nodeKey = tailnet::publicKeyOf(nodeKey);
        far->peer =
            &far->device.addPeer({far->nodeKey, std::nullopt, {tailnet::Prefix::host(far->nodeAddr)}, 0});
    }
    void TearDown() override {
        dialToken.cancel();
        if (dialer.joinable())
            dialer.join();
        node.reset();
        far.reset();
        relayStop = true;
        relayThread.join();
    }

    // Sends once the node has a packet for the far peer: the first dial brings its handshake.
    void dialFromNode() {
        dialer = std::thread([this] {
            std::string error;
            node->interface().dial(far->ownAddr, 80, dialToken, error);
        });
    }
    // Where the node's next initiation goes: by the node's path, and by every other path too when
    // `everywhere`. Copies of earlier initiations that the relay delivers late do not count.
    void expectInitiationOn(bool everywhere, const char* when) {
        SCOPED_TRACE(when);
        const Via endpointVia = *currentVia;
        const std::size_t from = far->initiationLog.size();
        std::uint32_t id = 0;
        ASSERT_TRUE(far->waitUntil(
            [&] {
                for (std::size_t i = from; i < far->initiationLog.size(); ++i)
                    if (far->initiationLog[i].first == endpointVia) {
                        id = far->initiationLog[i].second;
                        return true;
                    }
                return false;
            },
            5s))
            << "no initiation by the " << kViaNames[endpointVia];
        auto came = [&](int v) {
            return std::any_of(far->initiationLog.begin(), far->initiationLog.end(),
                               [&](const auto& e) { return e.first == v && e.second == id; });
        };
        if (!everywhere)
            far->settle();
        for (int v = 0; v < kVias; ++v) {
            if (v == endpointVia)
                continue;
            if (everywhere)
                EXPECT_TRUE(far->waitUntil([&] { return came(v); }, 5s))
                    << "no initiation by the " << kViaNames[v];
            else
                EXPECT_FALSE(came(v)) << "an initiation by the " << kViaNames[v];
        }
    }

    TestClock clock;
    tailnet::Key relayKey = tailnet::generatePrivateKey(), nodeKey = tailnet::generatePrivateKey();
    RelayServer relayServer{relayKey, "127.0.0.1", 0};
    std::atomic<bool> relayStop{false};
    std::thread relayThread;
    tailnet::RelayRegion region;
    std::unique_ptr<FarPeer> far;
    std::unique_ptr<tailnet::Node> node;
    tailnet::CancelToken dialToken;
    std::thread dialer;
    std::optional<Via> currentVia;

    // The first handshake goes everywhere; the far peer answers on its first endpoint once the
    // node's relay link is up too.
    void establishOnFirstEndpoint() {
        dialFromNode();
        ASSERT_TRUE(far->waitForInitiations(First, 1));
        ASSERT_TRUE(far->waitForInitiations(Relay, 1));
        ASSERT_TRUE(far->waitForInitiations(Second, 1));
        currentVia = First;
        // The node sends again when its relay link comes up: answer its latest initiation, and
        // again should a later one have overtaken the answer.
        for (int attempt = 0; attempt < 3 && far->delivered == 0; ++attempt) {
            far->settle(200ms);
            far->answer(First);
            if (far->waitUntil([&] { return far->delivered >= 1; }, 2s)) // the node's first packet
                break;
            clock.advance(20ms); // the far peer takes at most one initiation in 20 ms
        }
        ASSERT_GE(far->delivered, 1);
        dialToken.cancel();
        dialer.join();
        ASSERT_EQ(node->peerPath(tailnet::publicKeyOf(far->key))->udp, far->endpoint(First));
    }
    // The far peer sends; the node's answer shows that it took the packet in. A handshake that
    // falls due in the same round may follow the answer: it is taken in before time moves on, so
    // that it does not pass for one of a later moment.
    void pokeAndWaitForTheAnswer() {
        int before = far->transports;
        far->poke();
        ASSERT_TRUE(far->waitUntil([&] { return far->transports > before; }, 5s));
        far->settle();
    }
};

class Paths : public NodePaths, public testing::WithParamInterface<PathCase> {};

TEST_P(Paths, QuietDirectPathSendsHandshakesEverywhereAndOnlyALiveDirectOneKeepsThemOnIt) {
    const auto& c = GetParam();
    const tailnet::Key farPublic = tailnet::publicKeyOf(far->key);
    ASSERT_NO_FATAL_FAILURE(establishOnFirstEndpoint());

    // Nothing has come back for the packet for 15.5 s: the handshake that follows goes everywhere,
    // and the path that answers becomes the node's path.
    clock.advance(15500ms);
    expectInitiationOn(true, "after 15.5 s of quiet");
    far->answer(c.answeredBy);
    currentVia = c.answeredBy;
    ASSERT_TRUE(far->waitUntil(
        [&] {
            auto path = node->peerPath(farPublic);
            return c.answeredBy == Relay ? path->kind == tailnet::Path::Kind::Relay
                                         : path->udp == far->endpoint(c.answeredBy);
        },
        5s));
    ASSERT_TRUE(far->waitUntil([&] { return far->transports >= 2; }, 5s)); // the node confirmed the keys

    // Keys two minutes old: a packet the node sends now starts a handshake. On a direct path that
    // has just answered it stays there, and its retries too while the path was heard from within
    // 15 s; on the relay it also looks for a direct path again.
    clock.advance(tailnet::wg::kRekeyAfterTime + 500ms);
    far->settle(200ms);
    far->poke();
    expectInitiationOn(c.freshEverywhere, "right after the path answered");
    clock.advance(5500ms);
    expectInitiationOn(c.freshEverywhere, "5.5 s after the path answered");
    clock.advance(9000ms);
    expectInitiationOn(c.freshEverywhere, "14.5 s after the path answered");
}

INSTANTIATE_TEST_SUITE_P(Cases, Paths,
                         testing::Values(PathCase{"anotherEndpointAnswers", Second, false},
                                         PathCase{"theRelayAnswers", Relay, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change of the host's addresses or routes may have taken the working path away: the node
// handshakes at once, and for 20 s every handshake goes everywhere even while the path answers.
TEST_F(NodePaths, HostNetworkChangeSendsHandshakesEverywhereForTwentySeconds) {
    if (!inOwnNamespace) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "needs a network namespace of its own (root)";
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    }
    ASSERT_NO_FATAL_FAILURE(establishOnFirstEndpoint());
    clock.advance(6s); // past the rekey timeout of the first handshake
    ASSERT_NO_FATAL_FAILURE(pokeAndWaitForTheAnswer());
    ASSERT_EQ(std::system("ip address add 10.77.0.1/32 dev lo"), 0);
    expectInitiationOn(true, "at the change");
    // One change comes as several messages: let the node take in the last of them before the
    // clock moves, or its window would start later.
    far->settle(300ms);
    ASSERT_NO_FATAL_FAILURE(pokeAndWaitForTheAnswer());
    ASSERT_NO_FATAL_FAILURE(pokeAndWaitForTheAnswer());
    clock.advance(5500ms);
    expectInitiationOn(true, "5.5 s after the change");
    clock.advance(5500ms);
    ASSERT_NO_FATAL_FAILURE(pokeAndWaitForTheAnswer());
    clock.advance(8500ms);
    expectInitiationOn(true, "19.5 s after the change, the path heard 8.5 s ago");
    ASSERT_NO_FATAL_FAILURE(pokeAndWaitForTheAnswer());
    clock.advance(5500ms);
    expectInitiationOn(false, "25 s after the change, the path heard 5.5 s ago");
}

} // namespace
