// What the server's side of the tunnel, or whoever holds its key, may send into the stack: a
// packet whose headers would lead the stack astray is dropped and counted, and the connection it
// aimed at goes on.
#include "sealedstack.h"

#include "casenames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

using sealed::Bytes;
using sealed::Stack;

namespace {

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;

// An IPv6 packet from the server to the client: `next` after the fixed header, then `rest`.
Bytes v6From(Stack& s, std::uint8_t next, const Bytes& rest) {
    Bytes p = twin::ipPacket(s.link.bAddr, s.link.aAddr, rest.size(), 0);
    p[6] = next;
    std::copy(rest.begin(), rest.end(), p.begin() + 40);
    return p;
}

struct HostileCase {
    const char* name;
    std::function<Bytes(Stack&)> packet;
    bool dropped; // false: a well-formed neighbour of the case, which the stack takes as usual
};

class HostilePacket : public testing::TestWithParam<HostileCase> {};

TEST_P(HostilePacket, IsDroppedBeforeTheStackAndTheConnectionGoesOn) {
    const auto& c = GetParam();
    Stack s;
    ASSERT_TRUE(s.connect());
    ASSERT_TRUE(s.carries(*s.serverConn, *s.clientConn, text("before")));
    ASSERT_TRUE(s.carries(*s.clientConn, *s.serverConn, text("answer")));
    const auto dropped = s.client->droppedMalformed();
    const auto assertions = tailnet::Netstack::failedAssertions();

    s.fromServerSide(c.packet(s));
    s.pumpUntilQuiet();

    EXPECT_EQ(s.client->droppedMalformed(), dropped + (c.dropped ? 1 : 0));
    EXPECT_EQ(tailnet::Netstack::failedAssertions(), assertions);
    EXPECT_TRUE(s.carries(*s.serverConn, *s.clientConn, text("after")));
    EXPECT_TRUE(s.carries(*s.clientConn, *s.serverConn, text("still")));
}

// Sizes are multiples of eight, so that a read past the packet leaves its allocation.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePacket,
    testing::Values(
        // Exactly half the sequence space behind the next expected byte, one byte long.
        HostileCase{"sequenceHalfTheSpaceBehind",
                    [](Stack& s) {
                        auto f = s.flow();
                        return s.serverSegment(f.serverNext - 0x8000'0000u, f.clientNext, kAck | kPsh, {},
                                               text("x"));
                    },
                    true},
        HostileCase{"sequenceJustOlderThanHalf",
                    [](Stack& s) {
                        auto f = s.flow();
                        return s.serverSegment(f.serverNext - 0x7fff'ffffu, f.clientNext, kAck | kPsh, {},
                                               text("x"));
                    },
                    false},
        // Three no-ops, then an MSS option whose length byte lies past the options.
        HostileCase{"optionLengthPastTheOptions",
                    [](Stack& s) {
                        auto f = s.flow();
                        return s.serverSegment(f.serverNext, f.clientNext, kAck, {1, 1, 1, 2});
                    },
                    true},
        HostileCase{"optionRunsPastTheOptions",
                    [](Stack& s) {
                        auto f = s.flow();
                        return s.serverSegment(f.serverNext, f.clientNext, kAck, {1, 1, 30, 3});
                    },
                    true},
        HostileCase{"optionEndsWithTheOptions",
                    [](Stack& s) {
                        auto f = s.flow();
                        return s.serverSegment(f.serverNext, f.clientNext, kAck, {1, 1, 30, 2});
                    },
                    false},
        // A hop-by-hop options header announced where the packet ends.
        HostileCase{"hopByHopWithNoRoom", [](Stack& s) { return v6From(s, 0, {}); }, true},
        // Padding of three, then an option to be skipped whose length byte lies past the header.
        HostileCase{"destinationOptionLengthPastTheHeader",
                    [](Stack& s) {
                        return v6From(s, 60, {59, 0, 1, 3, 0, 0, 0, 0x1e});
                    },
                    true},
        HostileCase{"destinationOptionsEndingWithTheHeader",
                    [](Stack& s) {
                        return v6From(s, 60, {59, 0, 1, 4, 0, 0, 0, 0});
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
