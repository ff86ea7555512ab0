// A relay link against a server on loopback that speaks the relay's framing but answers the
// hello as the case says: only a welcome that proves the relay's key may make it the working relay.
#include "tailnet/relaylink.h"
#include "tailnet/relayprotocol.h"

#include "casenames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using tailnet::Key;
using Bytes = std::vector<std::uint8_t>;

namespace {

namespace relay = tailnet::relay;

struct Keys {
    Key relayPrivate = tailnet::generatePrivateKey();
    Key relayPublic = tailnet::publicKeyOf(relayPrivate);
    Key nodePrivate = tailnet::generatePrivateKey();
    Key nodePublic = tailnet::publicKeyOf(nodePrivate);
    Key otherPrivate = tailnet::generatePrivateKey();
};

struct WelcomeCase {
    const char* name;
    // The welcome the server sends for a hello on `challenge`.
    std::function<Bytes(const Keys&, const std::uint8_t* challenge)> welcome;
    bool accepted;
};

// One accepted connection, read and written with deadlines so that a case can never hang.
class ScriptedRelay {
public:
    ScriptedRelay() {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&sin), len) == 0 && listen(listenFd, 4) == 0)
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~ScriptedRelay() {
        if (fd >= 0)
            close(fd);
        close(listenFd);
    }

    bool accept() {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return false;
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd >= 0;
    }
    void hangUp() {
        close(fd);
        fd = -1;
        reader = {};
        ended = false;
    }
    void send(relay::FrameType type, const Bytes& a, const Bytes& b = {}) {
        auto f = relay::frame(type, a.data(), a.size(), b.empty() ? nullptr : b.data(), b.size());
        ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    }
    // The next frame; false at the end of the stream or after five seconds.
    bool next(relay::FrameType& type, Bytes& payload) {
        std::uint8_t buf[4096];
        while (!reader.next(type, payload)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = true;
                return false;
            }
            reader.feed(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::uint16_t port = 0;
    bool ended = false; // the node closed the connection

private:
    int listenFd = -1, fd = -1;
    relay::FrameReader reader;
};

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int ups = 0;
    std::vector<Bytes> packets;

    bool waitForPacket() {
        std::unique_lock g(mutex);
        return changed.wait_for(g, 5s, [&] { return !packets.empty(); });
    }
};

class Welcome : public testing::TestWithParam<WelcomeCase> {};

TEST_P(Welcome, OnlyARelayThatProvesItsKeyBecomesTheWorkingRelay) {
    const auto& c = GetParam();
    Keys keys;
    ScriptedRelay server;
    ASSERT_NE(server.port, 0);
    Seen seen;
    tailnet::RelayRegion region{7, server.port, keys.relayPublic, "127.0.0.1"};
    tailnet::RelayLink link(
        region, keys.nodePrivate,
        [&](std::uint16_t, const Key&, const std::uint8_t* d, std::size_t n) {
            std::lock_guard g(seen.mutex);
            seen.packets.emplace_back(d, d + n);
            seen.changed.notify_all();
        },
        [&] {
            std::lock_guard g(seen.mutex);
            ++seen.ups;
        });
    link.start();
    ASSERT_TRUE(server.accept());

    Bytes challenge(relay::kChallengeSize);
    randombytes_buf(challenge.data(), challenge.size());
    server.send(relay::FrameType::Challenge, challenge);
    relay::FrameType type{};
    Bytes hello;
    ASSERT_TRUE(server.next(type, hello));
    ASSERT_EQ(type, relay::FrameType::Hello);
    auto node = relay::openHello(hello, keys.relayPrivate, challenge.data());
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, keys.nodePublic);

    // Before any welcome, a forwarded packet is not the relay's to give.
    Bytes source(keys.otherPrivate.begin(), keys.otherPrivate.end());
    server.send(relay::FrameType::Recv, source, Bytes{0xaa, 1, 2, 3});
    server.send(relay::FrameType::Welcome, c.welcome(keys, challenge.data()));
    server.send(relay::FrameType::Recv, source, Bytes{0xbb, 1, 2, 3});

    if (c.accepted) {
        ASSERT_TRUE(seen.waitForPacket());
        EXPECT_TRUE(link.connected());
        Key to = keys.nodePublic;
        link.send(to, Bytes{9, 8, 7}.data(), 3);
        Bytes sent;
        ASSERT_TRUE(server.next(type, sent));
        EXPECT_EQ(type, relay::FrameType::Send);
        EXPECT_EQ(sent.size(), 35u);
        std::lock_guard g(seen.mutex);
        EXPECT_EQ(seen.ups, 1);
        ASSERT_EQ(seen.packets.size(), 1u);
        EXPECT_EQ(seen.packets[0][0], 0xbb);
        return;
    }
    // The node hangs up on a relay that cannot prove its key, and never uses it meanwhile.
    Key to = keys.nodePublic;
    link.send(to, Bytes{9, 8, 7}.data(), 3);
    Bytes payload;
    bool more = server.next(type, payload);
    EXPECT_FALSE(more) << "the node sent frame type " << int(type)
                       << " to a relay that did not prove its key";
    EXPECT_TRUE(server.ended);
    EXPECT_FALSE(link.connected());
    std::lock_guard g(seen.mutex);
    EXPECT_EQ(seen.ups, 0);
    EXPECT_TRUE(seen.packets.empty());
}

Bytes genuine(const Keys& k, const std::uint8_t* challenge) {
    return relay::sealWelcome(k.relayPrivate, k.nodePublic, challenge);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Welcome,
    testing::Values(WelcomeCase{"genuine", genuine, true},
                    WelcomeCase{"sealedWithAnotherKey",
                                [](const Keys& k, const std::uint8_t* ch) {
                                    return relay::sealWelcome(k.otherPrivate, k.nodePublic, ch);
                                },
                                false},
                    WelcomeCase{"sealedForAnotherNode",
                                [](const Keys& k, const std::uint8_t* ch) {
                                    return relay::sealWelcome(k.relayPrivate,
                                                              tailnet::publicKeyOf(k.otherPrivate), ch);
                                },
                                false},
                    WelcomeCase{"anotherChallenge",
                                [](const Keys& k, const std::uint8_t* ch) {
                                    Bytes other(ch, ch + relay::kChallengeSize);
                                    other[0] ^= 1;
                                    return relay::sealWelcome(k.relayPrivate, k.nodePublic, other.data());
                                },
                                false},
                    WelcomeCase{"garbled",
                                [](const Keys& k, const std::uint8_t* ch) {
                                    auto w = genuine(k, ch);
                                    w[w.size() / 2] ^= 0x40;
                                    return w;
                                },
                                false},
                    WelcomeCase{"cutShort",
                                [](const Keys& k, const std::uint8_t* ch) {
                                    auto w = genuine(k, ch);
                                    w.pop_back();
                                    return w;
                                },
                                false},
                    WelcomeCase{"challengeEchoed",
                                [](const Keys&, const std::uint8_t* ch) {
                                    return Bytes(ch, ch + relay::kChallengeSize);
                                },
                                false},
                    WelcomeCase{"empty", [](const Keys&, const std::uint8_t*) { return Bytes{}; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A node's link to the scripted relay, with what it hands on.
struct LinkUnderTest {
    Keys keys;
    ScriptedRelay server;
    Seen seen;
    tailnet::RelayLink link{tailnet::RelayRegion{7, server.port, keys.relayPublic, "127.0.0.1"},
                            keys.nodePrivate,
                            [this](std::uint16_t, const Key&, const std::uint8_t* d, std::size_t n) {
                                std::lock_guard g(seen.mutex);
                                seen.packets.emplace_back(d, d + n);
                                seen.changed.notify_all();
                            },
                            [this] {
                                std::lock_guard g(seen.mutex);
                                ++seen.ups;
                            }};

    // Accepts the node's next connection and answers its hello with `welcome`; false when the
    // node's first frame is not a hello that proves its key.
    bool greet(const std::function<Bytes(const Keys&, const std::uint8_t*)>& welcome) {
        if (!server.accept())
            return false;
        Bytes challenge(relay::kChallengeSize);
        randombytes_buf(challenge.data(), challenge.size());
        server.send(relay::FrameType::Challenge, challenge);
        relay::FrameType type{};
        Bytes hello;
        if (!server.next(type, hello) || type != relay::FrameType::Hello ||
            relay::openHello(hello, keys.relayPrivate, challenge.data()) != keys.nodePublic)
            return false;
        server.send(relay::FrameType::Welcome, welcome(keys, challenge.data()));
        return true;
    }
    // The relay forwards a packet to the node, and the node one to the relay.
    bool exchange(std::uint8_t mark) {
        Bytes source(keys.otherPrivate.begin(), keys.otherPrivate.end());
        server.send(relay::FrameType::Recv, source, Bytes{mark, 1, 2, 3});
        {
            std::unique_lock g(seen.mutex);
            if (!seen.changed.wait_for(
                    g, 5s, [&] { return !seen.packets.empty() && seen.packets.back()[0] == mark; }))
                return false;
        }
        link.send(keys.nodePublic, Bytes{mark, 8, 7}.data(), 3);
        relay::FrameType type{};
        Bytes sent;
        return server.next(type, sent) && type == relay::FrameType::Send && sent.size() == 35u &&
               sent[32] == mark;
    }
    bool waitUntilDown() {
        for (int i = 0; i < 500 && link.connected(); ++i)
            std::this_thread::sleep_for(10ms);
        return !link.connected();
    }
};

// The greeting has five seconds; a relay that answered it stays the working relay well after.
// The link keeps its deadlines on the steady clock, so this case waits in real time.
TEST(RelayLink, AWorkingLinkOutlivesTheGreetingDeadline) {
    LinkUnderTest t;
    ASSERT_NE(t.server.port, 0);
    t.link.start();
    ASSERT_TRUE(t.greet(genuine));
    ASSERT_TRUE(t.exchange(0xb1));
    std::this_thread::sleep_for(5500ms);
    EXPECT_TRUE(t.link.connected());
    EXPECT_TRUE(t.exchange(0xb2));
    EXPECT_FALSE(t.server.ended);
}

// Once its connection drops the link is down: nothing sent meanwhile waits for the next
// connection, whose first frame is the hello, and whose welcome must prove the relay's key again.
TEST(RelayLink, AfterItsConnectionDropsTheNextRelayMustProveItsKeyAgain) {
    LinkUnderTest t;
    ASSERT_NE(t.server.port, 0);
    t.link.start();
    ASSERT_TRUE(t.greet(genuine));
    ASSERT_TRUE(t.exchange(0xc1));
    t.server.hangUp();
    EXPECT_TRUE(t.waitUntilDown());
    t.link.send(t.keys.nodePublic, Bytes{0xee, 8, 7}.data(), 3);
    EXPECT_TRUE(t.greet([](const Keys& k, const std::uint8_t* ch) {
        return relay::sealWelcome(k.otherPrivate, k.nodePublic, ch);
    })) << "the node's first frame on the new connection was not its hello";
    Bytes source(t.keys.otherPrivate.begin(), t.keys.otherPrivate.end());
    t.server.send(relay::FrameType::Recv, source, Bytes{0xc2, 1, 2, 3});
    relay::FrameType type{};
    Bytes payload;
    EXPECT_FALSE(t.server.next(type, payload))
        << "the node sent frame type " << int(type) << " to a relay that did not prove its key";
    EXPECT_TRUE(t.server.ended);
    EXPECT_FALSE(t.link.connected());
    std::lock_guard g(t.seen.mutex);
    EXPECT_EQ(t.seen.ups, 1);
    ASSERT_EQ(t.seen.packets.size(), 1u);
    EXPECT_EQ(t.seen.packets[0][0], 0xc1);
}

// A relay whose stream breaks (a frame longer than the protocol allows) is hung up on, and the
// link connects anew rather than waiting on a stream it can no longer read.
TEST(RelayLink, ABrokenStreamIsHungUpOnAndTheLinkConnectsAgain) {
    LinkUnderTest t;
    ASSERT_NE(t.server.port, 0);
    t.link.start();
    ASSERT_TRUE(t.greet(genuine));
    ASSERT_TRUE(t.exchange(0xd1));
    Bytes source(t.keys.otherPrivate.begin(), t.keys.otherPrivate.end());
    t.server.send(relay::FrameType::Recv, source, Bytes(70 * 1024, 0x5a));
    relay::FrameType type{};
    Bytes payload;
    EXPECT_FALSE(t.server.next(type, payload));
    EXPECT_TRUE(t.server.ended);
    EXPECT_TRUE(t.waitUntilDown());
    t.server.hangUp();
    EXPECT_TRUE(t.greet(genuine));
    EXPECT_TRUE(t.exchange(0xd2));
}

// A frame longer than the protocol allows means the stream cannot be trusted: the link drops it
// rather than buffering whatever length a peer announces.
struct FrameCase {
    const char* name;
    std::size_t length;
    bool accepted;
};

class FrameLength : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameLength, AFrameBeyondTheLimitBreaksTheStream) {
    const auto& c = GetParam();
    Bytes payload(c.length, 0x5a);
    auto f = relay::frame(relay::FrameType::Recv, payload.data(), payload.size());
    relay::FrameReader reader;
    reader.feed(f.data(), f.size());
    relay::FrameType type{};
    Bytes got;
    EXPECT_EQ(reader.next(type, got), c.accepted);
    EXPECT_EQ(reader.broken, !c.accepted);
    if (c.accepted) {
        EXPECT_EQ(type, relay::FrameType::Recv);
        EXPECT_EQ(got, payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameLength,
                         testing::Values(FrameCase{"empty", 0, true},
                                         FrameCase{"atTheLimit", 70 * 1024, true},
                                         FrameCase{"oneOver", 70 * 1024 + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
