#pragma once

#include "tailnet/ipaddr.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tailnet {

// The TCP segment an inbound packet carries, as far as the stack's connections need it.
struct TcpSegmentInfo {
    IpAddr source, destination;
    std::uint16_t sourcePort = 0, destinationPort = 0;
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
};

// False when a header the stack reads field by field runs past the packet or past its own end: an
// IPv6 extension header, an option inside a hop-by-hop or destination options header, a TCP
// option. Packets the stack drops by its own length checks pass. `segment` is set for a TCP
// segment whose headers fit.
bool headersFit(const std::uint8_t* packet, std::size_t size, std::optional<TcpSegmentInfo>& segment);

} // namespace tailnet
