// Tunnel-address parser: no crash, no leak, and whatever parses prints back to the same record.
#include "tailnet/address.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tailnet::parseTunnelAddress(text);
    if (parsed) {
        auto again = tailnet::parseTunnelAddress(tailnet::printTunnelAddress(*parsed));
        if (!again || !(*again == *parsed))
            std::abort();
        for (const auto& prefix : parsed->clientPrefixes)
            if (!prefix.contains(tailnet::deriveClientAddress(prefix, parsed->serverNode)))
                std::abort();
    }
    // The raw payload too, with the prefix in front.
    std::string withPrefix = "tc" + tailnet::base64UrlEncode(data, size);
    if (auto p = tailnet::parseTunnelAddress(withPrefix))
        (void)tailnet::printTunnelAddress(*p);
    return 0;
}
