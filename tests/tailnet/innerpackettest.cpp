// What a decrypted packet must be before it reaches the stack: a whole IP packet, no longer than
// what was decrypted, from an address the peer may use.
#include "twin.h"

#include "tailnet/constants.h"

#include "casenames.h"

#include <gtest/gtest.h>

#include <functional>

using twin::Bytes;
using twin::Link;

namespace {

// Writes value as a big-endian 16-bit field at p[at] and p[at + 1], dropping anything above 16
// bits: 24 becomes 0x00 0x18. Offset 4 is the IPv6 payload length, offset 2 the IPv4 total length.
void setLength(Bytes& p, std::size_t at, std::size_t value) {
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
}

using tailnet::wg::DeviceStats;

// One case: the inner packet A seals and sends, the size B must deliver, and the one DeviceStats
// counter expected to rise by one, or nullptr when none should.
struct InnerCase {
    const char* name;
    std::function<Bytes(const Link&)> packet;
    std::size_t deliveredSize; // 0: dropped
    std::uint64_t DeviceStats::*counter;
};

class InnerPacket : public testing::TestWithParam<InnerCase> {};

TEST_P(InnerPacket, OnlyAWholeAllowedIpPacketReachesTheStack) {
    const auto& c = GetParam();
    Link link;
    // The first send from A sets up the session and is delivered to B; with the large packet after
    // it, B has delivered two packets before the case runs.
    link.sendAtoB();
    link.pump();
    ASSERT_TRUE(link.peerOfB->hasSession());
    // A large packet first, so that the receive buffer holds bytes a short packet could drag along.
    auto big = twin::ipPacket(link.aAddr, link.bAddr, 1200, 0xee);
    link.devA.send(*link.peerOfA, big.data(), big.size());
    link.pump();
    ASSERT_EQ(link.b.delivered.size(), 2u);
    // Counters are compared against this snapshot, so that only the case's own packet is measured.
    const DeviceStats before = link.devB.stats();

    auto p = c.packet(link);
    link.devA.send(*link.peerOfA, p.data(), p.size());
    link.pump();

    // A delivered case is the third packet, of exactly the expected size, which can exceed p's
    // size when the length field reaches into the padding.
    if (c.deliveredSize) {
        ASSERT_EQ(link.b.delivered.size(), 3u);
        const auto& got = link.b.delivered.back();
        ASSERT_EQ(got.size(), c.deliveredSize);
        // Exactly the packet's own bytes, then the zero padding it was sent with; nothing else.
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], i < p.size() ? p[i] : 0) << "byte " << i;
    } else {
        EXPECT_EQ(link.b.delivered.size(), 2u);
    }
    if (c.counter) {
        EXPECT_EQ(link.devB.stats().*c.counter, before.*c.counter + 1);
    }
    // The comparison adds one only to the case's own counter, so every case must leave the other
    // counter unchanged and no packet is counted as both badPacket and notAllowed.
    EXPECT_EQ(link.devB.stats().badPacket, before.badPacket + (c.counter == &DeviceStats::badPacket));
    EXPECT_EQ(link.devB.stats().notAllowed, before.notAllowed + (c.counter == &DeviceStats::notAllowed));
}

// The IPv6 length field counts only what follows the 40-byte header: v6(l, 10, 24) is 50 bytes
// when sent but claims 64, the size it decrypts to, so B delivers 64.
Bytes v6(const Link& l, std::size_t payload, std::size_t lengthField) {
    auto p = twin::ipPacket(l.aAddr, l.bAddr, payload);
    setLength(p, 4, lengthField);
    return p;
}

// The IPv4 length field is the total, header included: v4(l, 12, 20) claims only the 20-byte
// header, so B delivers 20 bytes and drops the 12 behind it.
Bytes v4(const Link& l, std::size_t payload, std::size_t lengthField) {
    auto p = twin::ipv4Packet(l.aAddr4, l.bAddr4, payload);
    setLength(p, 2, lengthField);
    return p;
}

// Truncates the packet so that it is shorter than its own fixed header.
Bytes cut(Bytes p, std::size_t size) {
    p.resize(size);
    return p;
}

// Sealed payloads are padded to 16 bytes: 50 bytes decrypt to 64, 48 and 32 to themselves.
INSTANTIATE_TEST_SUITE_P(
    Cases, InnerPacket,
    testing::Values(InnerCase{"v6Exact", [](const Link& l) { return v6(l, 8, 8); }, 48, nullptr},
                    InnerCase{"v6PaddingCutOff", [](const Link& l) { return v6(l, 10, 10); }, 50, nullptr},
                    InnerCase{"v6LengthReachesIntoThePadding", [](const Link& l) { return v6(l, 10, 24); },
                              64, nullptr},
                    InnerCase{"v6LengthBeyondThePayload", [](const Link& l) { return v6(l, 10, 25); }, 0,
                              &DeviceStats::badPacket},
                    InnerCase{"v6ExactLengthOneTooLong", [](const Link& l) { return v6(l, 8, 9); }, 0,
                              &DeviceStats::badPacket},
                    InnerCase{"v6ShorterThanItsHeader", [](const Link& l) { return cut(v6(l, 0, 0), 32); }, 0,
                              &DeviceStats::badPacket},
                    InnerCase{"v4Exact", [](const Link& l) { return v4(l, 12, 32); }, 32, nullptr},
                    InnerCase{"v4HeaderOnlyLength", [](const Link& l) { return v4(l, 12, 20); }, 20, nullptr},
                    InnerCase{"v4LengthBeyondThePayload", [](const Link& l) { return v4(l, 12, 33); }, 0,
                              &DeviceStats::badPacket},
                    InnerCase{"v4LengthShorterThanTheHeader", [](const Link& l) { return v4(l, 12, 19); }, 0,
                              &DeviceStats::badPacket},
                    InnerCase{"v4ShorterThanItsHeader", [](const Link& l) { return cut(v4(l, 0, 16), 16); },
                              0, &DeviceStats::badPacket},
                    InnerCase{"versionFive",
                              [](const Link& l) {
                                  auto p = v4(l, 12, 32);
                                  // An otherwise consistent IPv4 packet whose version nibble is 5.
                                  p[0] = 0x55;
                                  return p;
                              },
                              0, &DeviceStats::badPacket},
                    InnerCase{"versionZero",
                              [](const Link& l) {
                                  auto p = v6(l, 8, 8);
                                  // An otherwise valid IPv6 packet whose version nibble is 0.
                                  p[0] = 0x00;
                                  return p;
                              },
                              0, &DeviceStats::badPacket},
                    InnerCase{"v6SourceNotAllowed",
                              [](const Link& l) {
                                  // A well-formed header from a source B doesn't allow for A, so
                                  // it must count as notAllowed rather than badPacket.
                                  return twin::ipPacket(*tailnet::IpAddr::parse("fd00::99"), l.bAddr, 8);
                              },
                              0, &DeviceStats::notAllowed},
                    InnerCase{"v4SourceNotAllowed",
                              [](const Link& l) {
                                  return twin::ipv4Packet(*tailnet::IpAddr::parse("10.7.0.9"), l.bAddr4, 12);
                              },
                              0, &DeviceStats::notAllowed},
                    InnerCase{"v4SourceInTheV6AllowedBytes",
                              [](const Link& l) {
                                  // fd00::a begins with the bytes fd 00 00 00: an address compared without
                                  // its family would let 253.0.0.0 through.
                                  return twin::ipv4Packet(*tailnet::IpAddr::parse("253.0.0.0"), l.bAddr4, 12);
                              },
                              0, &DeviceStats::notAllowed}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
