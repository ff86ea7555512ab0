/*
 * Converts IP addresses to and from text, tests whether an address falls in a prefix, and reads
 * the source and destination out of raw IPv4 or IPv6 headers. Prefix::contains compares whole
 * bytes first and then the leading bits of one partial byte.
 */
#include "tailnet/ipaddr.h"

#include <arpa/inet.h>
#include <cstring>

namespace tailnet {

std::string IpAddr::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    // Any family other than 4 or 6 leaves the zeroed buffer untouched, so the result is an empty
    // string.
    if (family == 4)
        inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    else if (family == 6)
        inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    std::string s(text);
    IpAddr ip;
    // IPv4 is tried first, so only text that is not an IPv4 address is read as IPv6.
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = 4;
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = 6;
        return ip;
    }
    return std::nullopt;
}

bool Prefix::contains(const IpAddr& ip) const {
    if (ip.family != addr.family)
        return false;
    // For length 20: full is 2 and rest is 4, so two bytes must match and then the top four bits
    // of byte 2 (mask 0xf0). Length 0 matches every address of the same family.
    std::size_t full = length / 8, rest = length % 8;
    if (std::memcmp(ip.bytes.data(), addr.bytes.data(), full) != 0)
        return false;
    if (rest == 0)
        return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (ip.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::string Endpoint::text() const {
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for "[" + std::string.
    std::string out;
    if (addr.family == 6)
        out.append(1, '[').append(addr.text()).append(1, ']');
    else
        out.append(addr.text());
    out.append(1, ':').append(std::to_string(port));
    return out;
}

std::optional<PacketAddrs> packetAddrs(const std::uint8_t* packet, std::size_t size) {
    if (size < 1)
        return std::nullopt;
    PacketAddrs out;
    // The version is the high nibble of the first byte; IPv4 addresses sit at offsets 12 and 16,
    // IPv6 at 8 and 24. Packets shorter than the fixed header return nothing.
    if ((packet[0] >> 4) == 4 && size >= 20) {
        out.source.family = out.destination.family = 4;
        std::memcpy(out.source.bytes.data(), packet + 12, 4);
        std::memcpy(out.destination.bytes.data(), packet + 16, 4);
        return out;
    }
    if ((packet[0] >> 4) == 6 && size >= 40) {
        out.source.family = out.destination.family = 6;
        std::memcpy(out.source.bytes.data(), packet + 8, 16);
        std::memcpy(out.destination.bytes.data(), packet + 24, 16);
        return out;
    }
    return std::nullopt;
}

} // namespace tailnet
