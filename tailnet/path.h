#pragma once

#include "tailnet/ipaddr.h"
#include "tailnet/key.h"

#include <cstdint>
#include <vector>

namespace tailnet {

// Where a datagram came from or goes to outside the tunnel: a UDP endpoint or a relay region.
struct Path {
    enum class Kind : std::uint8_t { None, Udp, Relay };
    Kind kind = Kind::None;
    Endpoint udp;
    std::uint16_t relayRegion = 0;
    Key relayNode{}; // the far node behind the relay

    bool operator==(const Path&) const = default;
    // The bytes a cookie is bound to.
    std::vector<std::uint8_t> identity() const {
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(kind)};
        if (kind == Kind::Udp) {
            out.insert(out.end(), udp.addr.bytes.begin(), udp.addr.bytes.begin() + udp.addr.size());
            out.push_back(static_cast<std::uint8_t>(udp.port >> 8));
            out.push_back(static_cast<std::uint8_t>(udp.port));
        } else if (kind == Kind::Relay) {
            out.push_back(static_cast<std::uint8_t>(relayRegion >> 8));
            out.push_back(static_cast<std::uint8_t>(relayRegion));
            out.insert(out.end(), relayNode.begin(), relayNode.end());
        }
        return out;
    }
};

} // namespace tailnet
