/*
 * Tests the WireGuard device from tailnet::wg. Each case drives two Devices joined through twin's
 * in-memory sides and a ManualClock, so time moves only when a test advances it. From the tests'
 * use of twin::Link: sendAtoB and sendBtoA hand an inner packet of a given size to one device;
 * pump carries the queued wire packets across; tickBoth runs both devices' timers; and dropFromA
 * and dropFromB lose the packets a predicate picks. The cases cover the handshake, preshared keys,
 * cookies, retries and give-up, replayed or tampered data, endpoint roaming, the keepalive and
 * rekey timers, admission of unknown initiators and its limit, the initiation rate, key age and
 * the replay window.
 */
#include "twin.h"

#include "tailnet/constants.h"

#include "casenames.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using twin::Link;

namespace {

// The first byte of a wire packet is its message type. An empty buffer yields 0, so the drop
// predicates never index past the end.
std::uint8_t typeOf(const twin::Bytes& d) {
    return d.empty() ? 0 : d[0];
}

// The first send triggers exactly one initiation, and the packet waits until the session stands.
// Each delivery is 40 bytes longer than the size asked for, 300 → 340 and 50 → 90.
TEST(Handshake, FirstPacketIsHeldUntilTheSessionStandsThenDelivered) {
    Link link;
    link.sendAtoB(300);
    EXPECT_EQ(link.a.initiationsSent, 1);
    link.pump();
    ASSERT_EQ(link.b.delivered.size(), 1u);
    EXPECT_EQ(link.b.delivered[0].size(), 340u);
    link.sendBtoA(50);
    link.pump();
    ASSERT_EQ(link.a.delivered.size(), 1u);
    EXPECT_EQ(link.a.delivered[0].size(), 90u);
}

// With A's transport packets dropped, B has keys from the handshake but has never heard A use
// them. So B's packet must wait, and no transport type may appear on B's wire until A's next data
// arrives.
TEST(Handshake, ResponderCannotSendBeforeTheInitiatorConfirmsTheKeys) {
    Link link;
    link.dropFromA = [](const twin::Bytes& d) { return typeOf(d) == tailnet::wg::kTypeTransport; };
    link.devA.initiateHandshake(*link.peerOfA);
    link.pump();
    EXPECT_TRUE(link.peerOfA->hasSession());
    EXPECT_FALSE(link.peerOfB->hasSession());
    link.sendBtoA();
    for (const auto& [to, d] : link.b.wire)
        EXPECT_NE(typeOf(d), tailnet::wg::kTypeTransport);
    link.b.wire.clear();
    link.dropFromA = nullptr;
    link.sendAtoB();
    link.pump();
    EXPECT_TRUE(link.peerOfB->hasSession());
    EXPECT_EQ(link.a.delivered.size(), 1u); // the held packet went out once the keys were confirmed
}

TEST(Handshake, WrongServerKeyGetsNoAnswer) {
    Link link;
    // The stranger answers on link.b, so an empty b.wire shows no reply. Its badMac count shows
    // the initiation, addressed to B's key, failed the check before any other step.
    tailnet::wg::Device stranger(tailnet::generatePrivateKey(), link.clock, link.b);
    link.sendAtoB();
    auto init = link.a.wire.front().second;
    stranger.receive(init.data(), init.size(), link.a.self);
    EXPECT_TRUE(link.b.wire.empty());
    EXPECT_EQ(stranger.stats().badMac, 1u);
}

struct PskCase {
    const char* name;
    bool clientHas, serverHas, same;
    bool session;
};

class PresharedKey : public testing::TestWithParam<PskCase> {};

// Only "both" may give a session. A missing key on one side, or two different keys, must leave A
// without a session and B with nothing delivered.
TEST_P(PresharedKey, SessionOnlyWhenBothSidesHoldTheSameKey) {
    const auto& c = GetParam();
    tailnet::Key k1 = tailnet::generatePrivateKey(), k2 = tailnet::generatePrivateKey();
    std::optional<tailnet::Key> client = c.clientHas ? std::optional(k1) : std::nullopt;
    std::optional<tailnet::Key> server = c.serverHas ? std::optional(c.same ? k1 : k2) : std::nullopt;
    Link link(client, server ? server : std::optional<tailnet::Key>(tailnet::Key{}));
    link.sendAtoB();
    link.pump();
    EXPECT_EQ(link.peerOfA->hasSession(), c.session);
    EXPECT_EQ(link.b.delivered.size(), c.session ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PresharedKey,
                         testing::Values(PskCase{"both", true, true, true, true},
                                         PskCase{"differ", true, true, false, false},
                                         PskCase{"serverOnly", false, true, true, false},
                                         PskCase{"clientOnly", true, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, ReplayedInitiationIsRefused) {
    Link link;
    link.sendAtoB();
    auto init = link.a.wire.front().second;
    link.pump();
    link.clock.advance(1s);
    // The same initiation replayed a second later is refused as replayed and gets no reply.
    link.devB.receive(init.data(), init.size(), link.a.self);
    EXPECT_TRUE(link.b.wire.empty());
    EXPECT_EQ(link.devB.stats().replayed, 1u);
}

// Under load B's first answer is a cookie, not a response. A's second initiation carries it, and
// only then does the session form and the held packet arrive.
TEST(Handshake, UnderLoadTheResponderAsksForACookieAndThenAnswers) {
    Link link;
    link.devB.setUnderLoad(true);
    link.sendAtoB();
    link.pump();
    EXPECT_EQ(link.devB.stats().cookiesSent, 1u);
    EXPECT_EQ(link.a.initiationsSent, 2);
    EXPECT_TRUE(link.peerOfA->hasSession());
    EXPECT_EQ(link.b.delivered.size(), 1u);
}

// With every reply from B lost, no retry has happened 4 s after the first initiation, but one has
// by 5.4 s. After 40 rounds of 3 s (120 s) A has given up: even once the path is clear, 30 s more
// bring no new initiation and no session.
TEST(Handshake, LostResponseIsRetriedAfterTheRekeyTimeoutAndAbandonedAfterTheAttemptTime) {
    Link link;
    link.dropFromB = [](const twin::Bytes&) { return true; };
    link.sendAtoB();
    link.pump();
    link.clock.advance(4s);
    link.tickBoth();
    EXPECT_EQ(link.a.initiationsSent, 1);
    link.clock.advance(1400ms);
    link.tickBoth();
    EXPECT_EQ(link.a.initiationsSent, 2);
    for (int i = 0; i < 40; ++i) {
        link.clock.advance(3s);
        link.tickBoth();
        link.pump();
    }
    int afterGivingUp = link.a.initiationsSent;
    link.dropFromB = nullptr;
    link.clock.advance(30s);
    link.tickBoth();
    link.pump();
    EXPECT_EQ(link.a.initiationsSent, afterGivingUp);
    EXPECT_TRUE(link.b.delivered.size() <= 1u);
    EXPECT_FALSE(link.peerOfA->hasSession());
}

// While A's initiation is unanswered, retryHandshake sends a new one at once. Once the session
// stands, the same call sends nothing.
TEST(Handshake, NewPathResendsAWaitingInitiationAtOnceButNotAnAnsweredOne) {
    Link link;
    link.dropFromA = [](const twin::Bytes&) { return true; };
    link.sendAtoB();
    link.pump();
    link.clock.advance(1s);
    link.devA.retryHandshake(*link.peerOfA);
    EXPECT_EQ(link.a.initiationsSent, 2);
    link.dropFromA = nullptr;
    link.pump();
    ASSERT_TRUE(link.peerOfA->hasSession());
    link.devA.retryHandshake(*link.peerOfA);
    EXPECT_EQ(link.a.initiationsSent, 2);
}

// A replay, from the sender's address or from anyone's who saw the packet, is dropped and leaves
// the peer's endpoint where it was: otherwise the tunnel's traffic would follow the replayer.
class ReplayedData : public testing::TestWithParam<bool> {};

// The parameter picks whether the copy comes from A's own address or from a stranger's. Either way
// B delivers only the two original packets, counts one replay, keeps A's endpoint, and still
// addresses its next packet to A's real address.
TEST_P(ReplayedData, IsDroppedOnceAndMovesNothing) {
    Link link;
    link.sendAtoB();
    link.pump();
    link.sendAtoB();
    auto data = link.a.wire.front().second;
    link.pump();
    const auto replayer = GetParam() ? twin::udpPath("203.0.113.9", 4000) : link.a.self;
    link.devB.receive(data.data(), data.size(), replayer);
    EXPECT_EQ(link.b.delivered.size(), 2u);
    EXPECT_EQ(link.devB.stats().replayed, 1u);
    EXPECT_EQ(link.peerOfB->endpoint, link.a.self);
    link.sendBtoA();
    ASSERT_FALSE(link.b.wire.empty());
    EXPECT_EQ(link.b.wire.back().first, link.a.self);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayedData, testing::Values(false, true), [](const auto& info) {
    return info.param ? "fromAnotherAddress" : "fromTheSender";
});

TEST(Transport, TamperedDataIsDropped) {
    Link link;
    link.sendAtoB();
    link.pump();
    link.sendAtoB();
    auto data = link.a.wire.front().second;
    link.a.wire.clear();
    // Byte 20 lies past the 16-byte transport header, inside the sealed data. The packet also
    // arrives from a stranger's address, so the endpoint check shows a failed packet moves
    // nothing.
    data[20] ^= 1;
    link.devB.receive(data.data(), data.size(), twin::udpPath("203.0.113.9", 4000));
    EXPECT_EQ(link.b.delivered.size(), 1u);
    EXPECT_EQ(link.devB.stats().badPacket, 1u);
    EXPECT_EQ(link.peerOfB->endpoint, link.a.self);
}

TEST(Transport, InnerSourceOutsideTheAllowedAddressesIsDropped) {
    Link link;
    link.sendAtoB();
    link.pump();
    // fd00::99 is not among the inner sources B allows for A, so B decrypts the packet but drops
    // it as notAllowed.
    auto p = twin::ipPacket(*tailnet::IpAddr::parse("fd00::99"), link.bAddr, 10);
    link.devA.send(*link.peerOfA, p.data(), p.size());
    link.pump();
    EXPECT_EQ(link.b.delivered.size(), 1u);
    EXPECT_EQ(link.devB.stats().notAllowed, 1u);
}

TEST(Transport, PacketsFollowTheSourceOfTheLatestAuthenticatedPacket) {
    Link link;
    link.sendAtoB();
    link.pump();
    EXPECT_EQ(link.peerOfB->endpoint, link.a.self);
    // A's source changes as if it roamed to another address, and B's endpoint moves to the newest
    // address after one authenticated packet.
    link.a.self = twin::udpPath("198.51.100.7", 3000);
    link.sendAtoB();
    link.pump();
    EXPECT_EQ(link.peerOfB->endpoint, link.a.self);
}

TEST(Timers, ReceiverAnswersWithAKeepaliveWhenItHasNothingToSend) {
    Link link;
    link.sendAtoB();
    link.pump();
    // B received data and sent nothing back for longer than the keepalive timeout. Its tick must
    // then send one transport packet of the minimum size, an empty keepalive.
    link.clock.advance(tailnet::wg::kKeepaliveTimeout + 1s);
    link.devB.tick();
    ASSERT_EQ(link.b.wire.size(), 1u);
    EXPECT_EQ(link.b.wire.front().second.size(), tailnet::wg::kTransportMinSize);
}

TEST(Timers, InitiatorRekeysAfterTheRekeyTimeAndTrafficGoesOn) {
    Link link;
    link.sendAtoB();
    link.pump();
    EXPECT_EQ(link.a.initiationsSent, 1);
    // Past the rekey time, A's next send starts a second handshake. Traffic still reaches B in
    // both directions meanwhile.
    link.clock.advance(tailnet::wg::kRekeyAfterTime + 1s);
    link.sendAtoB();
    EXPECT_EQ(link.a.initiationsSent, 2);
    link.pump();
    link.sendAtoB();
    link.pump();
    link.sendBtoA();
    link.pump();
    EXPECT_EQ(link.b.delivered.size(), 3u);
    EXPECT_EQ(link.a.delivered.size(), 1u);
    // Sessions past the reject time are never used again: a new handshake is needed.
    link.clock.advance(tailnet::wg::kRejectAfterTime + 1s);
    link.sendAtoB();
    EXPECT_EQ(link.a.initiationsSent, 3);
}

TEST(Timers, SilenceAfterSendingStartsANewHandshake) {
    Link link;
    link.sendAtoB();
    link.pump();
    link.dropFromA = [](const twin::Bytes&) { return true; };
    link.sendAtoB();
    link.pump();
    // A sent data, and for longer than the keepalive timeout plus the rekey timeout nothing came
    // back, so A's tick starts a second handshake.
    link.clock.advance(tailnet::wg::kKeepaliveTimeout + tailnet::wg::kRekeyTimeout + 1s);
    link.devA.tick();
    EXPECT_EQ(link.a.initiationsSent, 2);
}

TEST(Admission, ResponderAdmitsAnUnknownInitiatorOnlyWhenAllowed) {
    for (bool allow : {true, false}) {
        tailnet::ManualClock clock;
        twin::Side a, b;
        a.self = twin::udpPath("192.0.2.1", 1);
        tailnet::Key ak = tailnet::generatePrivateKey(), bk = tailnet::generatePrivateKey();
        tailnet::wg::Device devA(ak, clock, a), devB(bk, clock, b);
        // B starts with no peers, so A's initiation reaches B from an unknown key and must go
        // through the admission callback.
        auto& peer = devA.addPeer({tailnet::publicKeyOf(bk), std::nullopt, {}, 0});
        int asked = 0;
        devB.setPeerAdmission(
            [&](const tailnet::Key& k) -> std::optional<tailnet::wg::PeerConfig> {
                ++asked;
                EXPECT_EQ(k, tailnet::publicKeyOf(ak));
                if (!allow)
                    return std::nullopt;
                return tailnet::wg::PeerConfig{{}, std::nullopt, {}, 0};
            },
            4);
        devA.initiateHandshake(peer);
        auto init = a.wire.front().second;
        devB.receive(init.data(), init.size(), a.self);
        // The callback runs once and sees A's public key. The verdict alone decides whether B
        // creates the peer and replies.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(devB.findPeer(tailnet::publicKeyOf(ak)) != nullptr, allow);
        EXPECT_EQ(b.wire.size(), allow ? 1u : 0u);
    }
}

// True when any queued packet has the transport type, that is, data sealed with session keys.
bool carriesTransport(const std::deque<std::pair<tailnet::Path, twin::Bytes>>& wire) {
    return std::any_of(wire.begin(), wire.end(),
                       [](const auto& sent) { return typeOf(sent.second) == tailnet::wg::kTypeTransport; });
}

struct InitiationCase {
    const char* name;
    std::vector<std::chrono::milliseconds> sendsAt; // packets sent with no answer coming back
    int initiations;
};

class InitiationRate : public testing::TestWithParam<InitiationCase> {};

// The times in sendsAt count from the start; each step advances the clock by the gap since the
// previous one.
TEST_P(InitiationRate, PacketsWithoutASessionStartAHandshakeOncePerRekeyTimeout) {
    const auto& c = GetParam();
    Link link;
    std::chrono::milliseconds at{0};
    for (auto next : c.sendsAt) {
        link.clock.advance(next - at);
        at = next;
        link.sendAtoB();
    }
    EXPECT_EQ(link.a.initiationsSent, c.initiations);
}

// The results imply a 5 s spacing. Sends up to 4999 ms start only one handshake, and 5 s starts a
// second. In the trickle, initiations go out at 0, 6 and 12 s; the sends at 3 and 9 s fall inside
// a 5 s spacing.
INSTANTIATE_TEST_SUITE_P(Cases, InitiationRate,
                         testing::Values(InitiationCase{"burst", {0ms, 0ms, 1ms, 100ms, 2s, 4999ms}, 1},
                                         InitiationCase{"atTheRekeyTimeout", {0ms, 4999ms, 5s}, 2},
                                         InitiationCase{"steadyTrickle", {0ms, 3s, 6s, 9s, 12s}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeyAgeCase {
    const char* name;
    std::chrono::milliseconds age;
    bool oldDataAccepted; // a packet sealed when the session was new, arriving only now
    bool sendsWithOldKeys;
    bool keysKept;
};

class KeyAge : public testing::TestWithParam<KeyAgeCase> {};

// late is sealed while the session is new and delivered only after age has passed. Then each side
// tries to send, and finally the timers run, so one age shows three effects.
TEST_P(KeyAge, SessionKeysAreRefusedAfterTheRejectTimeAndWipedAfterThreeTimesIt) {
    const auto& c = GetParam();
    Link link;
    link.sendAtoB();
    link.pump();
    ASSERT_TRUE(link.peerOfA->hasSession());
    ASSERT_TRUE(link.peerOfB->hasSession());
    link.sendAtoB();
    ASSERT_EQ(link.a.wire.size(), 1u);
    auto late = link.a.wire.front().second;
    link.a.wire.clear();

    link.clock.advance(c.age);
    link.devB.receive(late.data(), late.size(), link.a.self);
    EXPECT_EQ(link.b.delivered.size(), c.oldDataAccepted ? 2u : 1u);

    link.sendAtoB();
    link.sendBtoA();
    EXPECT_EQ(carriesTransport(link.a.wire), c.sendsWithOldKeys);
    EXPECT_EQ(carriesTransport(link.b.wire), c.sendsWithOldKeys);
    link.a.wire.clear();
    link.b.wire.clear();

    link.tickBoth();
    EXPECT_EQ(link.peerOfA->hasSession(), c.keysKept);
    EXPECT_EQ(link.peerOfB->hasSession(), c.keysKept);
}

// The reject time is 180 s. At 179 s old keys still work. Past 180 s they neither accept nor send
// but stay in memory. Only past 540 s, three reject times, does the tick wipe them.
INSTANTIATE_TEST_SUITE_P(Cases, KeyAge,
                         testing::Values(KeyAgeCase{"young", 179s, true, true, true},
                                         KeyAgeCase{"pastTheRejectTime", 180s + 1ms, false, false, true},
                                         KeyAgeCase{"beforeTheWipe", 539s, false, false, true},
                                         KeyAgeCase{"pastThreeRejectTimes", 540s + 1ms, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FloodCase {
    const char* name;
    std::chrono::milliseconds gap; // between two valid initiations of one initiator
    bool secondAnswered;
};

class InitiationFlood : public testing::TestWithParam<FloodCase> {};

// The first initiation is answered and the answer lost. A fresh initiation at the given gap is
// answered only if at least 20 ms have passed; otherwise B counts it as replayed.
TEST_P(InitiationFlood, ResponderAnswersOneInitiatorAtMostOnceInTwentyMilliseconds) {
    const auto& c = GetParam();
    Link link;
    link.devA.initiateHandshake(*link.peerOfA);
    ASSERT_EQ(link.a.wire.size(), 1u);
    auto first = link.a.wire.front().second;
    link.a.wire.clear();
    link.devB.receive(first.data(), first.size(), link.a.self);
    ASSERT_EQ(link.b.wire.size(), 1u);
    link.b.wire.clear(); // the response is lost: the initiator tries again

    link.clock.advance(c.gap);
    link.devA.retryHandshake(*link.peerOfA); // a fresh initiation, with a later time stamp
    ASSERT_EQ(link.a.wire.size(), 1u);
    auto second = link.a.wire.front().second;
    link.a.wire.clear();
    link.devB.receive(second.data(), second.size(), link.a.self);
    EXPECT_EQ(link.b.wire.size(), c.secondAnswered ? 1u : 0u);
    EXPECT_EQ(link.devB.stats().replayed, c.secondAnswered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitiationFlood,
                         testing::Values(FloodCase{"soonAfter", 1ms, false}, FloodCase{"within", 19ms, false},
                                         FloodCase{"atTheRate", 20ms, true}, FloodCase{"later", 1s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    const char* name;
    std::size_t limit, initiators;
};

class AdmissionLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(AdmissionLimit, ResponderAdmitsNoMorePeersThanItsLimit) {
    const auto& c = GetParam();
    tailnet::ManualClock clock;
    twin::Side server;
    tailnet::Key serverKey = tailnet::generatePrivateKey();
    tailnet::wg::Device responder(serverKey, clock, server);
    responder.setPeerAdmission(
        [](const tailnet::Key&) -> std::optional<tailnet::wg::PeerConfig> {
            return tailnet::wg::PeerConfig{};
        },
        c.limit);
    // Each initiator has its own port and key and starts from B's public key. The first limit
    // initiators get a reply and a peer on the responder; every one after that gets neither.
    for (std::size_t i = 0; i < c.initiators; ++i) {
        twin::Side side;
        side.self = twin::udpPath("192.0.2.1", static_cast<std::uint16_t>(100 + i));
        tailnet::Key key = tailnet::generatePrivateKey();
        tailnet::wg::Device initiator(key, clock, side);
        initiator.initiateHandshake(
            initiator.addPeer({tailnet::publicKeyOf(serverKey), std::nullopt, {}, 0}));
        auto init = side.wire.front().second;
        responder.receive(init.data(), init.size(), side.self);
        const bool admitted = i < c.limit;
        EXPECT_EQ(server.wire.size(), admitted ? 1u : 0u) << "initiator " << i;
        EXPECT_EQ(responder.findPeer(tailnet::publicKeyOf(key)) != nullptr, admitted) << "initiator " << i;
        server.wire.clear();
    }
}

// exactlyFull fills the limit with none turned away; overflow sends five against a limit of two.
INSTANTIATE_TEST_SUITE_P(Cases, AdmissionLimit,
                         testing::Values(LimitCase{"one", 1, 2}, LimitCase{"exactlyFull", 3, 3},
                                         LimitCase{"overflow", 2, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WindowCase {
    const char* name;
    std::vector<std::uint64_t> counters;
    std::vector<bool> accepted;
};

class Replay : public testing::TestWithParam<WindowCase> {};

// Counters are fed in order to one fresh window, and each result is compared with the case's own
// list.
TEST_P(Replay, WindowAcceptsEachCounterOnceWithinItsReach) {
    tailnet::wg::ReplayWindow window;
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.counters.size(); ++i)
        EXPECT_EQ(window.accept(c.counters[i]), c.accepted[i]) << "counter " << c.counters[i];
}

// The window's reach is 2048: 3000 − 2047 is accepted and 3000 − 2048 refused. In duplicate and
// reordered, a counter is accepted once and refused the second time. In wrapOfWords, 2100 is still
// within 2048 of 2148 and accepted, and the repeated 2148 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Replay,
    testing::Values(WindowCase{"inOrder", {0, 1, 2}, {true, true, true}},
                    WindowCase{"duplicate", {0, 1, 1, 0}, {true, true, false, false}},
                    WindowCase{"reordered", {5, 3, 4, 3}, {true, true, true, false}},
                    WindowCase{"edgeOfWindow", {3000, 3000 - 2047, 3000 - 2048}, {true, true, false}},
                    WindowCase{"farJumpClearsOld", {1, 5000, 4999, 1}, {true, true, true, false}},
                    // 4097 falls on the slot of 1, which the jump left behind.
                    WindowCase{"farJumpClearsEverySlot", {1, 5000, 4097}, {true, true, true}},
                    // 2053 falls on the slot of 5, which the slide to 2060 passed over.
                    WindowCase{"slideClearsThePassedSlots", {5, 1000, 2060, 2053}, {true, true, true, true}},
                    WindowCase{"wrapOfWords", {100, 2148, 2100, 2148}, {true, true, true, false}},
                    // 2^64 - 2^13 - 1 is the first counter never accepted.
                    WindowCase{"rejectLimit",
                               {0xffff'ffff'ffff'dffeull, 0xffff'ffff'ffff'dfffull, ~0ull},
                               {true, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
