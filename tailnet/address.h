#pragma once

#include "tailnet/ipaddr.h"
#include "tailnet/key.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tailnet {

struct RelayRegion {
    std::uint16_t id = 0;
    std::uint16_t port = 0;
    Key relayKey{};
    std::string host;
    bool operator==(const RelayRegion&) const = default;
};

// What a tunnel address names: the server node, how to reach it, and the pool the client's own
// tunnel address is derived from. Text form: "tc" + unpadded URL-safe base64 of a versioned record.
struct TunnelAddress {
    Key serverNode{};
    Key serverDisco{};
    std::vector<IpAddr> serverAddrs;
    std::vector<Prefix> clientPrefixes;
    std::vector<Endpoint> endpoints;
    std::vector<RelayRegion> relays;
    std::optional<Key> psk;
    std::uint16_t mtu = 1280;
    std::uint16_t keepalive = 25;
    std::vector<Prefix> serverAllowed;

    bool operator==(const TunnelAddress&) const = default;

    // The server's allowed addresses: the extra ones when given, else each server address as a host.
    std::vector<Prefix> allowedIps() const;
};

inline constexpr std::uint8_t kAddressVersion = 1;
inline constexpr std::string_view kAddressPrefix = "tc";

std::optional<TunnelAddress> parseTunnelAddress(std::string_view text);
std::string printTunnelAddress(const TunnelAddress& address);

// The node's own address inside the tunnel: the prefix with its host bits taken from a hash of the
// node key, so that every node of one service gets its own address from the same tunnel address.
IpAddr deriveClientAddress(const Prefix& prefix, const Key& nodePublicKey);

std::string base64UrlEncode(const std::uint8_t* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

} // namespace tailnet
