#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tailnet {

// An IPv4 or IPv6 address in network byte order (IPv4 uses the first four bytes).
struct IpAddr {
    std::uint8_t family = 0; // 4 or 6; 0 = none
    std::array<std::uint8_t, 16> bytes{};

    std::size_t size() const { return family == 4 ? 4 : 16; }
    bool operator==(const IpAddr&) const = default;
    std::string text() const;
    static std::optional<IpAddr> parse(std::string_view text);
};

struct Prefix {
    IpAddr addr;
    std::uint8_t length = 0;

    bool contains(const IpAddr& ip) const;
    bool operator==(const Prefix&) const = default;
    static Prefix host(const IpAddr& ip) {
        return {ip, static_cast<std::uint8_t>(ip.family == 4 ? 32 : 128)};
    }
};

// A UDP endpoint outside the tunnel.
struct Endpoint {
    IpAddr addr;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    std::string text() const;
};

// The source and destination of an IP packet, or nothing when it is not one.
struct PacketAddrs {
    IpAddr source, destination;
};
std::optional<PacketAddrs> packetAddrs(const std::uint8_t* packet, std::size_t size);

} // namespace tailnet
