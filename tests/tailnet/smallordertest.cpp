// Keys of small order inside the device: a peer named by one is tried and given up as a peer that
// never answers, with no index left behind; handshake messages that carry one are dropped unseen.
#include "smallorderkeys.h"
#include "twin.h"

#include "tailnet/constants.h"

#include "casenames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace std::chrono_literals;
using smallorder::KeyCase;
using twin::Bytes;
using twin::Link;
using Ms = std::chrono::milliseconds;
namespace crypto = tailnet::crypto;

namespace {

class PeerKey : public testing::TestWithParam<KeyCase> {};

// A key of small order fails the exchange and sends nothing; any other key that nobody holds is a
// silent peer. Both are tried at the same pace and given up after the same time.
TEST_P(PeerKey, AttemptsArePacedAndGivenUpAsForASilentPeerWithNoIndexLeftBehind) {
    const auto& c = GetParam();
    tailnet::ManualClock clock;
    twin::Side out;
    tailnet::wg::Device dev(tailnet::generatePrivateKey(), clock, out);
    const auto server = *tailnet::IpAddr::parse("fd00::b");
    auto& peer = dev.addPeer({c.key, std::nullopt, {tailnet::Prefix::host(server)}, 25});
    peer.endpoint = twin::udpPath("192.0.2.2", 2000);
    auto attempts = [&] { return std::size_t(out.initiationsSent) + dev.stats().failedInitiations; };
    auto packet = twin::ipPacket(*tailnet::IpAddr::parse("fd00::a"), server, 100);
    const std::size_t trying = c.smallOrder ? 0 : 1;

    for (int i = 0; i < 1000; ++i)
        dev.send(peer, packet.data(), packet.size());
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(dev.registeredIndices(), trying);

    std::vector<Ms> startedAt{0ms};
    std::size_t mostIndices = dev.registeredIndices();
    for (Ms t = 100ms; t <= 16min; t += 100ms) {
        clock.advance(100ms);
        dev.tick();
        ASSERT_LE(attempts(), startedAt.size() + 1) << "two attempts in one tick at " << t.count() << " ms";
        if (attempts() > startedAt.size())
            startedAt.push_back(t);
        mostIndices = std::max(mostIndices, dev.registeredIndices());
    }
    EXPECT_EQ(mostIndices, trying);
    EXPECT_EQ(dev.registeredIndices(), 0u) << "given up";
    EXPECT_EQ(std::size_t(out.initiationsSent), c.smallOrder ? 0u : startedAt.size());

    // Each retry after the rekey timeout plus its jitter (seen through 100 ms ticks)...
    Ms shortest = 1h, longest = 0ms;
    for (std::size_t i = 1; i < startedAt.size(); ++i) {
        shortest = std::min(shortest, startedAt[i] - startedAt[i - 1]);
        longest = std::max(longest, startedAt[i] - startedAt[i - 1]);
    }
    EXPECT_GE(shortest, 5s);
    EXPECT_LE(longest, 5400ms);
    EXPECT_GE(longest - shortest, 100ms) << "no jitter";
    // ...until the attempt time runs out, and none after it.
    EXPECT_LT(startedAt.back(), 90s);
    EXPECT_GT(startedAt.back(), 90s - 5400ms);

    // A new packet starts a new attempt at once, as it does for a silent peer.
    dev.send(peer, packet.data(), packet.size());
    EXPECT_EQ(attempts(), startedAt.size() + 1);
    EXPECT_EQ(dev.registeredIndices(), trying);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerKey, testing::ValuesIn(smallorder::keyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A message that an attacker builds by the protocol's own steps. A key of small order gives an all-zero
// product, which is what the forger mixes in where it cannot compute one.
crypto::Hash hashOf(const char* text) {
    return crypto::hash(crypto::Bytes(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
}

crypto::Hash mixed(const crypto::Hash& h, crypto::Bytes data) {
    return crypto::hash(h, data);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void addMac1(Bytes& msg, const tailnet::Key& receiver) {
    auto key = crypto::hash(crypto::Bytes(reinterpret_cast<const std::uint8_t*>(tailnet::wg::kLabelMac1), 8),
                            receiver);
    auto m = crypto::mac(key, crypto::Bytes(msg.data(), msg.size() - 32));
    std::memcpy(msg.data() + msg.size() - 32, m.data(), 16);
}

struct Noise {
    crypto::Hash chain, hash;
    explicit Noise(const tailnet::Key& responder) {
        chain = hashOf(tailnet::wg::kConstruction);
        hash =
            mixed(mixed(chain, crypto::Bytes(reinterpret_cast<const std::uint8_t*>(tailnet::wg::kIdentifier),
                                             std::strlen(tailnet::wg::kIdentifier))),
                  responder);
    }
};

// The product of a key the forger holds with another, or zero for a key it does not hold.
tailnet::Key product(const std::optional<tailnet::Key>& own, const tailnet::Key& other) {
    tailnet::Key out{};
    if (own)
        crypto::dh(out, *own, other);
    return out;
}

// An initiation to `responder` with ephemeral `eph` claiming `claimed` as its static key, stamped far
// in the future, so that a responder that kept the stamp would refuse every genuine one after it.
Bytes forgedInitiation(const tailnet::Key& responder, const tailnet::Key& eph, const tailnet::Key& ephShared,
                       const tailnet::Key& claimed, const tailnet::Key& staticShared) {
    Bytes msg(tailnet::wg::kInitiationSize, 0);
    msg[0] = tailnet::wg::kTypeInitiation;
    put32(msg.data() + 4, 0x5eed);
    std::memcpy(msg.data() + 8, eph.data(), 32);
    Noise n(responder);
    crypto::Hash k;
    crypto::kdf(n.chain, eph, &n.chain);
    n.hash = mixed(n.hash, eph);
    crypto::kdf(n.chain, ephShared, &n.chain, &k);
    crypto::seal(msg.data() + 40, k, 0, claimed, n.hash);
    n.hash = mixed(n.hash, crypto::Bytes(msg.data() + 40, 48));
    crypto::kdf(n.chain, staticShared, &n.chain, &k);
    std::uint8_t stamp[12];
    std::memset(stamp, 0xff, sizeof stamp);
    crypto::seal(msg.data() + 88, k, 0, crypto::Bytes(stamp, 12), n.hash);
    addMac1(msg, responder);
    return msg;
}

// A response to `init` as its responder (whose private key the forger holds), with ephemeral `eph`.
Bytes forgedResponse(const Bytes& init, const tailnet::Key& responderPrivate, const tailnet::Key& initiator,
                     const tailnet::Key& eph, const std::optional<tailnet::Key>& ephPrivate) {
    Noise n(tailnet::publicKeyOf(responderPrivate));
    tailnet::Key initEph;
    std::memcpy(initEph.data(), init.data() + 8, 32);
    crypto::Hash k;
    crypto::kdf(n.chain, initEph, &n.chain);
    n.hash = mixed(n.hash, initEph);
    crypto::kdf(n.chain, product(responderPrivate, initEph), &n.chain, &k);
    n.hash = mixed(n.hash, crypto::Bytes(init.data() + 40, 48));
    crypto::kdf(n.chain, product(responderPrivate, initiator), &n.chain, &k);
    n.hash = mixed(n.hash, crypto::Bytes(init.data() + 88, 28));

    Bytes resp(tailnet::wg::kResponseSize, 0);
    resp[0] = tailnet::wg::kTypeResponse;
    put32(resp.data() + 4, 0x5eed);
    std::memcpy(resp.data() + 8, init.data() + 4, 4);
    std::memcpy(resp.data() + 12, eph.data(), 32);
    crypto::kdf(n.chain, eph, &n.chain);
    n.hash = mixed(n.hash, eph);
    crypto::kdf(n.chain, product(ephPrivate, initEph), &n.chain);
    crypto::kdf(n.chain, product(ephPrivate, initiator), &n.chain);
    crypto::Hash tau;
    crypto::kdf(n.chain, tailnet::Key{}, &n.chain, &tau, &k);
    n.hash = mixed(n.hash, tau);
    crypto::seal(resp.data() + 44, k, 0, {}, n.hash);
    addMac1(resp, initiator);
    return resp;
}

// Where the forger puts its key: the message kinds whose keys the device must check.
enum class Slot { InitiationEphemeral, ConfiguredPeerStatic, UnknownInitiatorStatic, ResponseEphemeral };

struct ForgedKey {
    const char* name;
    tailnet::Key key;
    std::optional<tailnet::Key> privateKey; // held by the forger only for the genuine control
    bool smallOrder;
};

std::vector<ForgedKey> forgedKeys() {
    std::vector<ForgedKey> out;
    for (const auto& c : smallorder::smallOrderOnly())
        out.push_back({c.name, c.key, std::nullopt, true});
    // The forger's own key pair: the same steps are accepted, so a dropped message above was
    // dropped for its key and not for a slip of the forger.
    tailnet::Key genuine = tailnet::generatePrivateKey();
    out.push_back({"genuineControl", tailnet::publicKeyOf(genuine), genuine, false});
    return out;
}

const char* slotName(Slot s) {
    switch (s) {
    case Slot::InitiationEphemeral:
        return "initiationEphemeral";
    case Slot::ConfiguredPeerStatic:
        return "configuredPeerStatic";
    case Slot::UnknownInitiatorStatic:
        return "unknownInitiatorStatic";
    case Slot::ResponseEphemeral:
        return "responseEphemeral";
    }
    return "";
}

void PrintTo(Slot s, std::ostream* os) {
    *os << slotName(s);
}

class ForgedHandshake : public testing::TestWithParam<std::tuple<Slot, ForgedKey>> {};

TEST_P(ForgedHandshake, MessageCarryingAKeyOfSmallOrderIsDroppedAndChangesNothing) {
    const Slot slot = std::get<0>(GetParam());
    const ForgedKey& fk = std::get<1>(GetParam());
    const bool accepted = !fk.smallOrder;
    Link link;
    const auto bPublic = tailnet::publicKeyOf(link.bKey), aPublic = tailnet::publicKeyOf(link.aKey);
    const auto before = link.devB.stats();

    switch (slot) {
    case Slot::InitiationEphemeral: {
        // From a configured peer whose static key the forger holds.
        auto msg = forgedInitiation(bPublic, fk.key, product(fk.privateKey, bPublic), aPublic,
                                    product(link.aKey, bPublic));
        link.devB.receive(msg.data(), msg.size(), link.a.self);
        EXPECT_EQ(link.b.wire.size(), accepted ? 1u : 0u);
        EXPECT_EQ(link.devB.registeredIndices(), accepted ? 1u : 0u);
        EXPECT_EQ(link.devB.stats().badHandshake, before.badHandshake + !accepted);
        link.b.wire.clear();
        // The genuine peer is still answered: no time stamp or rate of the forgery was kept.
        link.devA.initiateHandshake(*link.peerOfA);
        link.pump();
        EXPECT_EQ(link.peerOfA->hasSession(), !accepted);
        break;
    }
    case Slot::ConfiguredPeerStatic:
    case Slot::UnknownInitiatorStatic: {
        int asked = 0;
        if (slot == Slot::ConfiguredPeerStatic) {
            link.devB.addPeer({fk.key, std::nullopt, {}, 0});
        } else {
            link.devB.setPeerAdmission(
                [&](const tailnet::Key&) -> std::optional<tailnet::wg::PeerConfig> {
                    ++asked;
                    return tailnet::wg::PeerConfig{};
                },
                8);
        }
        tailnet::Key eph = tailnet::generatePrivateKey();
        auto msg = forgedInitiation(bPublic, tailnet::publicKeyOf(eph), product(eph, bPublic), fk.key,
                                    product(fk.privateKey, bPublic));
        for (int i = 0; i < 2; ++i)
            link.devB.receive(msg.data(), msg.size(), link.a.self);
        EXPECT_EQ(link.b.wire.size(), accepted ? 1u : 0u);
        EXPECT_EQ(link.devB.registeredIndices(), accepted ? 1u : 0u);
        EXPECT_EQ(link.devB.stats().badHandshake, before.badHandshake + (accepted ? 0 : 2));
        // A kept time stamp would make the second copy a replay.
        EXPECT_EQ(link.devB.stats().replayed, before.replayed + accepted);
        auto* forged = link.devB.findPeer(fk.key);
        if (slot == Slot::UnknownInitiatorStatic) {
            EXPECT_EQ(asked, accepted ? 1 : 0);
            EXPECT_EQ(forged != nullptr, accepted);
        }
        break;
    }
    case Slot::ResponseEphemeral: {
        link.devA.initiateHandshake(*link.peerOfA);
        ASSERT_EQ(link.a.wire.size(), 1u);
        auto init = link.a.wire.front().second;
        link.a.wire.clear();
        const auto aBefore = link.devA.stats();
        auto resp = forgedResponse(init, link.bKey, aPublic, fk.key, fk.privateKey);
        link.devA.receive(resp.data(), resp.size(), link.b.self);
        EXPECT_EQ(link.peerOfA->hasSession(), accepted);
        EXPECT_EQ(link.devA.registeredIndices(), 1u); // the waiting handshake's, or the session's
        EXPECT_EQ(link.devA.stats().badHandshake, aBefore.badHandshake + !accepted);
        if (!accepted) {
            // The handshake still waits for the genuine response, and completes with it.
            link.devB.receive(init.data(), init.size(), link.a.self);
            link.pump();
            EXPECT_TRUE(link.peerOfA->hasSession());
        }
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedHandshake,
    testing::Combine(testing::Values(Slot::InitiationEphemeral, Slot::ConfiguredPeerStatic,
                                     Slot::UnknownInitiatorStatic, Slot::ResponseEphemeral),
                     testing::ValuesIn(forgedKeys())),
    [](const auto& info) {
        return std::string(slotName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

} // namespace
