#include "twin.h"

#include "tailnet/constants.h"

#include "casenames.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using twin::Link;

namespace {

std::uint8_t typeOf(const twin::Bytes& d) {
    return d.empty() ? 0 : d[0];
}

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
    link.devB.receive(init.data(), init.size(), link.a.self);
    EXPECT_TRUE(link.b.wire.empty());
    EXPECT_EQ(link.devB.stats().replayed, 1u);
}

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

TEST(Transport, ReplayedDataIsDroppedOnce) {
    Link link;
    link.sendAtoB();
    link.pump();
    link.sendAtoB();
    auto data = link.a.wire.front().second;
    link.pump();
    link.devB.receive(data.data(), data.size(), link.a.self);
    EXPECT_EQ(link.b.delivered.size(), 2u);
    EXPECT_EQ(link.devB.stats().replayed, 1u);
}

TEST(Transport, TamperedDataIsDropped) {
    Link link;
    link.sendAtoB();
    link.pump();
    link.sendAtoB();
    auto data = link.a.wire.front().second;
    link.a.wire.clear();
    data[20] ^= 1;
    link.devB.receive(data.data(), data.size(), link.a.self);
    EXPECT_EQ(link.b.delivered.size(), 1u);
    EXPECT_EQ(link.devB.stats().badPacket, 1u);
}

TEST(Transport, InnerSourceOutsideTheAllowedAddressesIsDropped) {
    Link link;
    link.sendAtoB();
    link.pump();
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
    link.a.self = twin::udpPath("198.51.100.7", 3000);
    link.sendAtoB();
    link.pump();
    EXPECT_EQ(link.peerOfB->endpoint, link.a.self);
}

TEST(Timers, ReceiverAnswersWithAKeepaliveWhenItHasNothingToSend) {
    Link link;
    link.sendAtoB();
    link.pump();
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
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(devB.findPeer(tailnet::publicKeyOf(ak)) != nullptr, allow);
        EXPECT_EQ(b.wire.size(), allow ? 1u : 0u);
    }
}

struct WindowCase {
    const char* name;
    std::vector<std::uint64_t> counters;
    std::vector<bool> accepted;
};

class Replay : public testing::TestWithParam<WindowCase> {};

TEST_P(Replay, WindowAcceptsEachCounterOnceWithinItsReach) {
    tailnet::wg::ReplayWindow window;
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.counters.size(); ++i)
        EXPECT_EQ(window.accept(c.counters[i]), c.accepted[i]) << "counter " << c.counters[i];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replay,
    testing::Values(WindowCase{"inOrder", {0, 1, 2}, {true, true, true}},
                    WindowCase{"duplicate", {0, 1, 1, 0}, {true, true, false, false}},
                    WindowCase{"reordered", {5, 3, 4, 3}, {true, true, true, false}},
                    WindowCase{"edgeOfWindow", {3000, 3000 - 2047, 3000 - 2048}, {true, true, false}},
                    WindowCase{"farJumpClearsOld", {1, 5000, 4999, 1}, {true, true, true, false}},
                    WindowCase{"wrapOfWords", {100, 2148, 2100, 2148}, {true, true, true, false}},
                    WindowCase{"rejectLimit", {tailnet::wg::kRejectAfterMessages}, {false}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
