// WireGuard's timers and limits, each tried on both sides of its edge in virtual time.
#include "twin.h"

#include "tailnet/constants.h"

#include "casenames.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using twin::Bytes;
using twin::Link;
using Ms = std::chrono::milliseconds;

namespace {

bool isKeepalive(const Bytes& d) {
    return d.size() == 32 && d[0] == tailnet::wg::kTypeTransport;
}

int countType(const std::deque<std::pair<tailnet::Path, Bytes>>& wire, std::uint8_t type) {
    return static_cast<int>(
        std::count_if(wire.begin(), wire.end(), [&](const auto& sent) { return sent.second[0] == type; }));
}

// An inner packet that carries its number, to tell which ones arrived.
Bytes numbered(const Link& link, std::uint16_t n) {
    auto p = twin::ipPacket(link.aAddr, link.bAddr, 20);
    p[40] = static_cast<std::uint8_t>(n >> 8);
    p[41] = static_cast<std::uint8_t>(n);
    return p;
}

std::vector<int> numbersOf(const std::vector<Bytes>& delivered) {
    std::vector<int> out;
    for (const auto& p : delivered)
        out.push_back(p.size() > 41 ? p[40] << 8 | p[41] : -1);
    return out;
}

Link& established(Link& link) {
    link.sendAtoB();
    link.pump();
    return link;
}

struct EdgeCase {
    const char* name;
    Ms after;
    bool fires;
};

std::string caseName(const testing::TestParamInfo<EdgeCase>& info) {
    return info.param.name;
}

// The initiator rekeys on sending once its keys are 120 s old.
class RekeyAfterTime : public testing::TestWithParam<EdgeCase> {};

TEST_P(RekeyAfterTime, SendingOnKeysThatOldStartsAHandshake) {
    Link link;
    established(link);
    link.clock.advance(GetParam().after);
    link.sendAtoB();
    EXPECT_EQ(link.a.initiationsSent, GetParam().fires ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RekeyAfterTime,
                         testing::Values(EdgeCase{"justBefore", 119999ms, false}, EdgeCase{"at", 120s, true}),
                         caseName);

// A receiver with nothing to send answers received data with a keepalive after 10 s.
class PassiveKeepalive : public testing::TestWithParam<EdgeCase> {};

TEST_P(PassiveKeepalive, ReceiverAnswersDataAfterTheKeepaliveTimeout) {
    Link link;
    established(link);
    link.b.wire.clear();
    link.clock.advance(GetParam().after);
    link.devB.tick();
    EXPECT_EQ(link.b.wire.size(), GetParam().fires ? 1u : 0u);
    if (!link.b.wire.empty()) {
        EXPECT_TRUE(isKeepalive(link.b.wire.front().second));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PassiveKeepalive,
                         testing::Values(EdgeCase{"justBefore", 9999ms, false}, EdgeCase{"at", 10s, true}),
                         caseName);

// Data sent and nothing heard for keepalive + rekey timeout (15 s): the session may be dead.
class SilenceAfterSending : public testing::TestWithParam<EdgeCase> {};

TEST_P(SilenceAfterSending, StartsAHandshakeAfterFifteenSeconds) {
    Link link;
    established(link);
    link.sendBtoA(); // heard from the peer: nothing is unanswered now
    link.pump();
    link.clock.advance(1s);
    link.dropFromA = [](const Bytes&) { return true; };
    link.sendAtoB();
    link.pump();
    link.clock.advance(GetParam().after);
    link.devA.tick();
    EXPECT_EQ(link.a.initiationsSent, GetParam().fires ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilenceAfterSending,
                         testing::Values(EdgeCase{"justBefore", 14999ms, false}, EdgeCase{"at", 15s, true}),
                         caseName);

// Keys 165 s old (reject - keepalive - rekey timeout) are renewed by the initiator as soon as
// anything arrives on them, so that a receive-only initiator never runs into the reject time.
struct ReceiveRekeyCase {
    const char* name;
    Ms age;
    bool toInitiator;
    bool rekeys;
};

class RekeyOnReceive : public testing::TestWithParam<ReceiveRekeyCase> {};

TEST_P(RekeyOnReceive, OnlyTheInitiatorRenewsOldKeysOnReceiving) {
    const auto& c = GetParam();
    Link link;
    established(link);
    link.a.wire.clear();
    link.b.wire.clear();
    link.clock.advance(c.age);
    if (c.toInitiator)
        link.sendBtoA();
    else
        link.sendAtoB();
    auto sent = std::move(c.toInitiator ? link.b.wire : link.a.wire);
    auto data = std::find_if(sent.begin(), sent.end(),
                             [](const auto& d) { return d.second[0] == tailnet::wg::kTypeTransport; });
    ASSERT_NE(data, sent.end());
    auto& receiver = c.toInitiator ? link.devA : link.devB;
    auto& receiverSide = c.toInitiator ? link.a : link.b;
    receiverSide.wire.clear();
    receiver.receive(data->second.data(), data->second.size(), c.toInitiator ? link.b.self : link.a.self);
    EXPECT_EQ(countType(receiverSide.wire, tailnet::wg::kTypeInitiation), c.rekeys ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RekeyOnReceive,
                         testing::Values(ReceiveRekeyCase{"initiatorJustBefore", 164999ms, true, false},
                                         ReceiveRekeyCase{"initiatorAt", 165s, true, true},
                                         ReceiveRekeyCase{"responderNever", 170s, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RekeyOnReceive, AsksOnceForOneSession) {
    Link link;
    established(link);
    link.clock.advance(160s);
    link.dropFromA = [](const Bytes&) { return true; };
    for (int i = 0; i < 3; ++i) { // at 166, 172 and 178 s
        link.clock.advance(6s);   // past the rekey timeout each time: only the once-rule holds it back
        link.sendBtoA();
        link.pump();
    }
    EXPECT_EQ(link.a.initiationsSent, 2);
}

// Persistent keepalive: a packet at least every N seconds while a session stands.
class PersistentKeepalive : public testing::TestWithParam<EdgeCase> {};

TEST_P(PersistentKeepalive, SentWhenNothingElseWentOutForItsInterval) {
    Link link(std::nullopt, std::nullopt, 25);
    link.devA.initiateHandshake(*link.peerOfA); // a session, and no data owed either way
    link.pump();
    ASSERT_TRUE(link.peerOfB->hasSession());
    link.a.wire.clear();
    link.clock.advance(GetParam().after);
    link.devA.tick();
    EXPECT_EQ(link.a.wire.size(), GetParam().fires ? 1u : 0u);
    if (!link.a.wire.empty()) {
        EXPECT_TRUE(isKeepalive(link.a.wire.front().second));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PersistentKeepalive,
                         testing::Values(EdgeCase{"justBefore", 24999ms, false}, EdgeCase{"at", 25s, true}),
                         caseName);

TEST(PersistentKeepalive, StartsNothingWithoutASession) {
    Link link(std::nullopt, std::nullopt, 25);
    link.clock.advance(60s);
    link.devA.tick();
    EXPECT_TRUE(link.a.wire.empty());
}

// Unanswered initiations are sent again after the rekey timeout plus up to a third of a second
// of jitter, so that peers restarted together do not keep colliding.
TEST(Retransmit, FollowsTheRekeyTimeoutWithJitterOfUpToAThirdOfASecond) {
    Link link;
    std::vector<Ms> delays;
    while (delays.size() < 1500) {
        link.devA.initiateHandshake(*link.peerOfA);
        int sent = link.a.initiationsSent;
        for (int retries = 0; retries < 16; ++retries) {
            link.clock.advance(4999ms);
            link.devA.tick();
            ASSERT_EQ(link.a.initiationsSent, sent) << "sent again before the rekey timeout";
            Ms waited = 4999ms;
            while (link.a.initiationsSent == sent && waited < 6s) {
                link.clock.advance(1ms);
                waited += 1ms;
                link.devA.tick();
            }
            ASSERT_EQ(link.a.initiationsSent, sent + 1) << "not sent again within 6 s";
            sent = link.a.initiationsSent;
            delays.push_back(waited);
        }
        link.a.wire.clear();
        link.clock.advance(100s); // the attempt is given up; the next one starts afresh
        link.devA.tick();
    }
    auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
    EXPECT_GE(*lo, 5s);
    EXPECT_LE(*hi, 5333ms);
    EXPECT_GE(*hi - *lo, 250ms) << "no jitter";
}

// A handshake is given up 90 s after the attempt began, and with it the packets waiting for it:
// a later session must not send packets that are minutes old.
struct AttemptCase {
    const char* name;
    Ms lastRetry, check;
    bool gaveUp;
};

class RekeyAttemptTime : public testing::TestWithParam<AttemptCase> {};

TEST_P(RekeyAttemptTime, GivingUpAfterNinetySecondsDropsTheWaitingPackets) {
    const auto& c = GetParam();
    Link link;
    link.dropFromA = [](const Bytes&) { return true; };
    for (std::uint16_t n = 1; n <= 3; ++n) {
        auto p = numbered(link, n);
        link.devA.send(*link.peerOfA, p.data(), p.size());
    }
    link.pump();
    link.clock.advance(c.lastRetry);
    link.devA.tick();
    ASSERT_EQ(link.a.initiationsSent, 2);
    link.pump();
    link.dropFromA = nullptr; // the peer can be reached again
    link.clock.advance(c.check - c.lastRetry);
    link.devA.tick();
    link.pump();
    if (!c.gaveUp) {
        EXPECT_TRUE(link.peerOfA->hasSession());
        EXPECT_EQ(numbersOf(link.b.delivered), (std::vector<int>{1, 2, 3}));
        return;
    }
    EXPECT_EQ(link.a.initiationsSent, 2);
    EXPECT_FALSE(link.peerOfA->hasSession());
    auto fresh = numbered(link, 4);
    link.devA.send(*link.peerOfA, fresh.data(), fresh.size());
    link.pump();
    EXPECT_TRUE(link.peerOfA->hasSession());
    EXPECT_EQ(numbersOf(link.b.delivered), (std::vector<int>{4}));
}

// A retry is due between 5 s and 5.333 s after the one before.
INSTANTIATE_TEST_SUITE_P(Cases, RekeyAttemptTime,
                         testing::Values(AttemptCase{"retryJustBefore", 84s, 89500ms, false},
                                         AttemptCase{"retryJustAfter", 84800ms, 90200ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionExpiry, WipingOldKeysAlsoDropsThePacketsWaitingForNewOnes) {
    Link link;
    established(link);
    link.b.delivered.clear();
    link.clock.advance(530s);
    link.dropFromA = [](const Bytes&) { return true; };
    auto old = numbered(link, 1);
    link.devA.send(*link.peerOfA, old.data(), old.size()); // keys too old: waits for a handshake
    link.pump();
    link.clock.advance(10s + 1ms); // 3 x reject time since the keys were made
    link.devA.tick();
    link.pump();
    ASSERT_FALSE(link.peerOfA->hasSession());
    link.clock.advance(6s);
    link.dropFromA = nullptr;
    auto fresh = numbered(link, 2);
    link.devA.send(*link.peerOfA, fresh.data(), fresh.size());
    link.pump();
    ASSERT_TRUE(link.peerOfA->hasSession());
    EXPECT_EQ(numbersOf(link.b.delivered), (std::vector<int>{2}));
}

// Packets waiting for a session: at most 128, the oldest dropped first.
struct StagedCase {
    const char* name;
    int sent;
    int firstDelivered;
};

class StagedQueue : public testing::TestWithParam<StagedCase> {};

TEST_P(StagedQueue, HoldsTheNewestHundredAndTwentyEight) {
    const auto& c = GetParam();
    Link link;
    for (int n = 0; n < c.sent; ++n) {
        auto p = numbered(link, static_cast<std::uint16_t>(n));
        link.devA.send(*link.peerOfA, p.data(), p.size());
    }
    EXPECT_EQ(link.a.initiationsSent, 1);
    link.pump();
    std::vector<int> expected;
    for (int n = c.firstDelivered; n < c.sent; ++n)
        expected.push_back(n);
    EXPECT_EQ(numbersOf(link.b.delivered), expected);
    EXPECT_EQ(link.devA.stats().stagedOverflow, static_cast<std::uint64_t>(c.firstDelivered));
}

INSTANTIATE_TEST_SUITE_P(Cases, StagedQueue,
                         testing::Values(StagedCase{"full", 128, 0}, StagedCase{"oneOver", 129, 1},
                                         StagedCase{"farOver", 300, 172}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cookie from a loaded responder is used for 120 s; after that the initiator has none and the
// responder, whose secret turned over too, asks again.
class CookieLifetime : public testing::TestWithParam<EdgeCase> {};

TEST_P(CookieLifetime, ACookieServesForTwoMinutes) {
    Link link;
    link.devB.setUnderLoad(true);
    established(link);
    ASSERT_EQ(link.devB.stats().cookiesSent, 1u);
    ASSERT_TRUE(link.peerOfA->hasSession());
    link.clock.advance(GetParam().after);
    link.devA.initiateHandshake(*link.peerOfA);
    link.pump();
    EXPECT_EQ(link.devB.stats().cookiesSent, GetParam().fires ? 2u : 1u);
    EXPECT_EQ(link.a.initiationsSent, GetParam().fires ? 4 : 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, CookieLifetime,
                         testing::Values(EdgeCase{"justBefore", 119999ms, false}, EdgeCase{"at", 120s, true}),
                         caseName);

// The responder's cookie secret turns over every 120 s, whatever the age of the cookies it gave:
// a cookie given late in a secret's life stops serving when the secret turns over.
class CookieSecret : public testing::TestWithParam<EdgeCase> {};

TEST_P(CookieSecret, TurnsOverAfterTwoMinutes) {
    Link link;
    link.devB.setUnderLoad(true);
    established(link); // the secret is born with the first cookie
    link.clock.advance(100s);
    link.a.self = twin::udpPath("198.51.100.7", 3000); // a fresh cookie, for the new address
    link.devA.initiateHandshake(*link.peerOfA);
    link.pump();
    ASSERT_EQ(link.devB.stats().cookiesSent, 2u);
    link.clock.advance(GetParam().after - 100s);
    link.devA.initiateHandshake(*link.peerOfA);
    link.pump();
    EXPECT_EQ(link.devB.stats().cookiesSent, GetParam().fires ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CookieSecret,
                         testing::Values(EdgeCase{"justBefore", 119999ms, false}, EdgeCase{"at", 120s, true}),
                         caseName);

// A cookie is bound to the address it was given to.
TEST(CookieLifetime, ACookieFromAnotherAddressIsAskedForAgain) {
    Link link;
    link.devB.setUnderLoad(true);
    established(link);
    link.clock.advance(10s);
    link.a.self = twin::udpPath("198.51.100.7", 3000);
    link.devA.initiateHandshake(*link.peerOfA);
    link.pump();
    EXPECT_EQ(link.devB.stats().cookiesSent, 2u);
}

} // namespace
