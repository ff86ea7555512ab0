#include "tailnet/packetcheck.h"

#include <cstring>

namespace tailnet {
namespace {

constexpr std::uint8_t kHopByHop = 0, kTcp = 6, kRouting = 43, kFragment = 44, kDestination = 60;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(be16(p)) << 16 | be16(p + 2);
}

// The options of a hop-by-hop or destination options header, [from, end): each but a one-byte pad
// has a type and a length byte, and its data ends within the header.
bool optionsFit(const std::uint8_t* p, std::size_t from, std::size_t end) {
    for (std::size_t o = from; o < end;) {
        if (p[o] == 0) {
            ++o;
            continue;
        }
        if (end - o < 2 || end - o - 2 < p[o + 1])
            return false;
        o += 2 + std::size_t(p[o + 1]);
    }
    return true;
}

bool tcpFits(const std::uint8_t* p, std::size_t at, std::size_t end, TcpSegmentInfo info,
             std::optional<TcpSegmentInfo>& segment) {
    if (end - at < 20)
        return true; // the stack drops a short segment itself
    const std::size_t header = std::size_t(p[at + 12] >> 4) * 4;
    if (header < 20 || header > end - at)
        return true; // and one whose header length is out of bounds
    const std::size_t optionsEnd = at + header;
    for (std::size_t o = at + 20; o < optionsEnd;) {
        if (p[o] == 0)
            break; // end of the options
        if (p[o] == 1) {
            ++o;
            continue;
        }
        if (optionsEnd - o < 2 || p[o + 1] < 2 || p[o + 1] > optionsEnd - o)
            return false;
        o += p[o + 1];
    }
    info.sourcePort = be16(p + at);
    info.destinationPort = be16(p + at + 2);
    info.seq = be32(p + at + 4);
    info.ack = be32(p + at + 8);
    info.flags = p[at + 13];
    segment = info;
    return true;
}

} // namespace

bool headersFit(const std::uint8_t* p, std::size_t size, std::optional<TcpSegmentInfo>& segment) {
    segment.reset();
    TcpSegmentInfo info;
    if (size >= 20 && (p[0] >> 4) == 4) {
        const std::size_t header = std::size_t(p[0] & 0x0f) * 4, total = be16(p + 2);
        if (header < 20 || header > total || total > size)
            return true;
        if ((be16(p + 6) & 0x3fff) != 0 || p[9] != kTcp)
            return true; // fragments are dropped by the stack: it reassembles none
        info.source.family = info.destination.family = 4;
        std::memcpy(info.source.bytes.data(), p + 12, 4);
        std::memcpy(info.destination.bytes.data(), p + 16, 4);
        return tcpFits(p, header, total, info, segment);
    }
    if (size < 40 || (p[0] >> 4) != 6)
        return true;
    const std::size_t end = 40 + std::size_t(be16(p + 4));
    if (end > size)
        return true;
    std::uint8_t next = p[6];
    std::size_t at = 40;
    for (;;) {
        if (next != kHopByHop && next != kDestination && next != kRouting && next != kFragment)
            break;
        // Every extension header is at least eight bytes; the stack reads its length byte first.
        if (end - at < 8)
            return false;
        const std::size_t length = next == kFragment ? 8 : 8 * (1 + std::size_t(p[at + 1]));
        if (length > end - at)
            return false;
        if ((next == kHopByHop || next == kDestination) && !optionsFit(p, at + 2, at + length))
            return false;
        if (next == kFragment && (be16(p + at + 2) & 0xfff9) != 0)
            return true; // a true fragment: dropped by the stack, which reassembles none
        next = p[at];
        at += length;
    }
    if (next != kTcp)
        return true;
    info.source.family = info.destination.family = 6;
    std::memcpy(info.source.bytes.data(), p + 8, 16);
    std::memcpy(info.destination.bytes.data(), p + 24, 16);
    return tcpFits(p, at, end, info, segment);
}

} // namespace tailnet
