/*
 * Converts tunnel addresses between their text form and TunnelAddress. The text is "tc" followed
 * by unpadded URL-safe base64 of a payload: a version byte, then records of a type byte, a
 * big-endian 16-bit length and that many value bytes. parseTunnelAddress checks each record's size
 * and how often it may occur, refuses unknown types below 0x80 and skips those at or above it. It
 * then requires server addresses, one or two client prefixes and an MTU of at least 576.
 * printTunnelAddress writes records in a fixed order and leaves out zero keys and the default MTU
 * and keepalive. deriveClientAddress fills a prefix's host bits from a hash of the node key.
 */
#include "tailnet/address.h"

#include "tailnet/crypto.h"

#include <cstring>

namespace tailnet {
namespace {

// Types at or above kFirstOptional are skipped when unknown; unknown types below it, 0x05
// included, are refused.
enum RecordType : std::uint8_t {
    kServerNodeKey = 0x01,
    kServerDiscoKey = 0x02,
    kServerAddr = 0x03,
    kClientPrefix = 0x04,
    kEndpoint = 0x06,
    kRelay = 0x07,
    kPsk = 0x08,
    kMtu = 0x09,
    kKeepalive = 0x0A,
    kServerAllowed = 0x0B,
    kFirstOptional = 0x80,
};

// Index is the 6-bit value; '-' and '_' make it URL-safe.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kDeriveLabel[] = "tc client address v1";
constexpr std::uint16_t kMinMtu = 576;

// Inverse of kAlphabet; any other character, '=' padding included, gives -1 and fails the decode.
int alphabetValue(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

bool readIp(const std::uint8_t* p, std::size_t size, IpAddr& out) {
    // The value's size selects the family: 4 bytes for IPv4, 16 for IPv6.
    if (size != 4 && size != 16)
        return false;
    out.family = size == 4 ? 4 : 6;
    // Cleared first so nothing is left past the copied bytes.
    out.bytes = {};
    std::memcpy(out.bytes.data(), p, size);
    return true;
}

bool readPrefix(const std::uint8_t* p, std::size_t size, Prefix& out) {
    if (size < 1 || !readIp(p + 1, size - 1, out.addr))
        return false;
    out.length = p[0];
    return out.length <= (out.addr.family == 4 ? 32 : 128);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Writes the layout parseTunnelAddress reads: type, 16-bit big-endian length, value.
void putRecord(std::vector<std::uint8_t>& out, std::uint8_t type, const std::vector<std::uint8_t>& value) {
    out.push_back(type);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

std::vector<std::uint8_t> ipBytes(const IpAddr& ip) {
    return {ip.bytes.begin(), ip.bytes.begin() + ip.size()};
}

std::vector<std::uint8_t> prefixBytes(const Prefix& prefix) {
    std::vector<std::uint8_t> v{prefix.length};
    auto ip = ipBytes(prefix.addr);
    v.insert(v.end(), ip.begin(), ip.end());
    return v;
}

} // namespace

std::vector<Prefix> TunnelAddress::allowedIps() const {
    if (!serverAllowed.empty())
        return serverAllowed;
    std::vector<Prefix> out;
    for (const auto& ip : serverAddrs)
        out.push_back(Prefix::host(ip));
    return out;
}

std::string base64UrlEncode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    // Unpadded output is ceil(size * 4 / 3) characters, e.g. 4 bytes give (16 + 2) / 3 = 6.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One leftover byte becomes 2 characters (8 of 12 bits) and two become 3 (16 of 18 bits); no
    // '=' is added.
    if (size - i == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (size - i == 2) {
        std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
    // A remainder of 1 character (6 bits) can never hold a byte, so no encoder produces it.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = alphabetValue(c);
        if (v < 0)
            return std::nullopt;
        // Older bits shift out of the 32-bit accumulator harmlessly; each byte is taken from the 8
        // bits just above the `bits` still pending.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Leftover bits must be zero, so that every address has exactly one text form.
    if ((acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::optional<TunnelAddress> parseTunnelAddress(std::string_view text) {
    // The prefix is optional here: a payload always begins with "A" (its version byte), never "tc".
    if (text.substr(0, kAddressPrefix.size()) == kAddressPrefix)
        text.remove_prefix(kAddressPrefix.size());
    auto payload = base64UrlDecode(text);
    // Empty payloads and any other version byte are refused.
    if (!payload || payload->empty() || (*payload)[0] != kAddressVersion)
        return std::nullopt;
    TunnelAddress out;
    bool seenNode = false, seenDisco = false, seenPsk = false, seenMtu = false, seenKeepalive = false;
    const std::uint8_t* p = payload->data() + 1;
    std::size_t left = payload->size() - 1;
    while (left > 0) {
        // Fewer than 3 bytes cannot hold a record header.
        if (left < 3)
            return std::nullopt;
        std::uint8_t type = p[0];
        std::size_t len = be16(p + 1);
        p += 3;
        left -= 3;
        if (len > left)
            return std::nullopt;
        const std::uint8_t* v = p;
        p += len;
        left -= len;
        // Keys, psk, MTU and keepalive may occur once; addresses, prefixes, endpoints and relays
        // may repeat.
        auto single = [&](bool& seen) {
            if (seen)
                return false;
            seen = true;
            return true;
        };
        switch (type) {
        case kServerNodeKey:
        case kServerDiscoKey:
        case kPsk: {
            bool& seen = type == kServerNodeKey ? seenNode : type == kServerDiscoKey ? seenDisco : seenPsk;
            if (len != 32 || !single(seen))
                return std::nullopt;
            Key k;
            std::memcpy(k.data(), v, 32);
            if (type == kServerNodeKey)
                out.serverNode = k;
            else if (type == kServerDiscoKey)
                out.serverDisco = k;
            else
                out.psk = k;
            break;
        }
        case kServerAddr: {
            IpAddr ip;
            if (!readIp(v, len, ip))
                return std::nullopt;
            out.serverAddrs.push_back(ip);
            break;
        }
        case kClientPrefix:
        case kServerAllowed: {
            Prefix prefix;
            if (!readPrefix(v, len, prefix))
                return std::nullopt;
            (type == kClientPrefix ? out.clientPrefixes : out.serverAllowed).push_back(prefix);
            break;
        }
        case kEndpoint: {
            Endpoint ep;
            // Family byte 4 or 6, then 4 or 16 address bytes, then the port: exactly 7 or 19
            // bytes.
            if (len < 3 || (v[0] != 4 && v[0] != 6) || len != 1u + (v[0] == 4 ? 4u : 16u) + 2u)
                return std::nullopt;
            readIp(v + 1, len - 3, ep.addr);
            ep.port = be16(v + len - 2);
            if (ep.port == 0)
                return std::nullopt;
            out.endpoints.push_back(ep);
            break;
        }
        case kRelay: {
            // Fixed part: id (2), port (2), relay key (32), host length (1), i.e. 37 bytes before
            // the host.
            if (len < 37)
                return std::nullopt;
            RelayRegion r;
            r.id = be16(v);
            r.port = be16(v + 2);
            std::memcpy(r.relayKey.data(), v + 4, 32);
            std::size_t hostLen = v[36];
            // The host must be non-empty and fill the rest of the record exactly.
            if (len != 37 + hostLen || hostLen == 0 || r.port == 0)
                return std::nullopt;
            r.host.assign(reinterpret_cast<const char*>(v + 37), hostLen);
            // Only printable ASCII without the space is allowed in the host.
            for (char c : r.host)
                if (c <= ' ' || c > '~')
                    return std::nullopt;
            out.relays.push_back(std::move(r));
            break;
        }
        case kMtu:
        case kKeepalive: {
            if (len != 2 || !single(type == kMtu ? seenMtu : seenKeepalive))
                return std::nullopt;
            (type == kMtu ? out.mtu : out.keepalive) = be16(v);
            break;
        }
        default:
            // Known optional-range types have no case; their value was already stepped over.
            if (type < kFirstOptional)
                return std::nullopt;
        }
    }
    // Node and disco keys are not required here; absent ones stay zero.
    if (out.serverAddrs.empty() || out.clientPrefixes.empty() || out.clientPrefixes.size() > 2)
        return std::nullopt;
    // Without an MTU record the default of 1280 passes; keepalive has no bound.
    if (out.mtu < kMinMtu)
        return std::nullopt;
    return out;
}

std::string printTunnelAddress(const TunnelAddress& a) {
    std::vector<std::uint8_t> out{kAddressVersion};
    // Zero keys are left out, so parsing the text gives zero keys back.
    if (!isZero(a.serverNode))
        putRecord(out, kServerNodeKey, {a.serverNode.begin(), a.serverNode.end()});
    if (!isZero(a.serverDisco))
        putRecord(out, kServerDiscoKey, {a.serverDisco.begin(), a.serverDisco.end()});
    for (const auto& ip : a.serverAddrs)
        putRecord(out, kServerAddr, ipBytes(ip));
    for (const auto& prefix : a.clientPrefixes)
        putRecord(out, kClientPrefix, prefixBytes(prefix));
    for (const auto& ep : a.endpoints) {
        std::vector<std::uint8_t> v{ep.addr.family};
        auto ip = ipBytes(ep.addr);
        v.insert(v.end(), ip.begin(), ip.end());
        put16(v, ep.port);
        putRecord(out, kEndpoint, v);
    }
    for (const auto& r : a.relays) {
        std::vector<std::uint8_t> v;
        put16(v, r.id);
        put16(v, r.port);
        v.insert(v.end(), r.relayKey.begin(), r.relayKey.end());
        v.push_back(static_cast<std::uint8_t>(r.host.size()));
        v.insert(v.end(), r.host.begin(), r.host.end());
        putRecord(out, kRelay, v);
    }
    if (a.psk)
        putRecord(out, kPsk, {a.psk->begin(), a.psk->end()});
    // Defaults are left out, matching what the parser assumes when a record is absent.
    if (a.mtu != 1280) {
        std::vector<std::uint8_t> v;
        put16(v, a.mtu);
        putRecord(out, kMtu, v);
    }
    if (a.keepalive != 25) {
        std::vector<std::uint8_t> v;
        put16(v, a.keepalive);
        putRecord(out, kKeepalive, v);
    }
    for (const auto& prefix : a.serverAllowed)
        putRecord(out, kServerAllowed, prefixBytes(prefix));
    return std::string(kAddressPrefix) + base64UrlEncode(out.data(), out.size());
}

IpAddr deriveClientAddress(const Prefix& prefix, const Key& nodePublicKey) {
    // The hash covers the label followed by the node key.
    auto h = crypto::hash(
        crypto::Bytes(reinterpret_cast<const std::uint8_t*>(kDeriveLabel), sizeof kDeriveLabel - 1),
        nodePublicKey);
    IpAddr out = prefix.addr;
    std::size_t bits = out.size() * 8;
    bool hostZero = true;
    // Each host bit takes the same bit position of the hash; `byte % h.size()` wraps when the
    // address is longer than the hash.
    for (std::size_t i = prefix.length; i < bits; ++i) {
        std::size_t byte = i / 8, bit = 7 - i % 8;
        std::uint8_t hb = (h[byte % h.size()] >> bit) & 1;
        out.bytes[byte] = static_cast<std::uint8_t>((out.bytes[byte] & ~(1u << bit)) | (hb << bit));
        hostZero = hostZero && hb == 0;
    }
    // An all-zero host part is made to end in 1, e.g. for an IPv4 /24 whose hash byte 3 is 0, the
    // last byte becomes 1; a full-length prefix is left unchanged.
    if (hostZero && prefix.length < bits)
        out.bytes[out.size() - 1] |= 1;
    return out;
}

} // namespace tailnet
