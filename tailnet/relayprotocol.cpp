/*
 * Builds and parses the relay's length-prefixed frames and seals and opens the two handshake
 * messages with libsodium's crypto_box. frame produces what FrameReader::next consumes; sealHello
 * pairs with openHello and sealWelcome with openWelcome. Each handshake side proves it holds its
 * private key by encrypting the other side's challenge to that side's public key under a fresh
 * random nonce.
 */
#include "tailnet/relayprotocol.h"

#include <sodium.h>

namespace tailnet::relay {

// Joins up to two byte ranges as the payload, so a Send frame can put the destination key before
// the datagram without a prior copy. Only the low 24 bits of the length are written: 1300 bytes
// give 00 05 14.
std::vector<std::uint8_t> frame(FrameType type, const std::uint8_t* a, std::size_t aSize,
                                const std::uint8_t* b, std::size_t bSize) {
    std::size_t n = aSize + bSize;
    std::vector<std::uint8_t> out;
    out.reserve(4 + n);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), a, a + aSize);
    if (b)
        out.insert(out.end(), b, b + bSize);
    return out;
}

// start marks where unread bytes begin, so consumed frames are not erased from the front one by
// one.
bool FrameReader::next(FrameType& type, std::vector<std::uint8_t>& payload) {
    if (broken || buffer.size() - start < 4)
        return false;
    const std::uint8_t* p = buffer.data() + start;
    std::size_t n = std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
    // Rejected before waiting for the body, so a bogus length cannot make the buffer grow without
    // bound; broken stays set and every later call returns false.
    if (n > kMaxPayload) {
        broken = true;
        return false;
    }
    if (buffer.size() - start < 4 + n)
        return false;
    type = static_cast<FrameType>(p[0]);
    payload.assign(p + 4, p + 4 + n);
    start += 4 + n;
    // Consumed bytes are dropped once more than 64 KiB pile up or nothing unread remains, bounding
    // memory without an erase per frame.
    if (start > 64 * 1024 || start == buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    return true;
}

std::vector<std::uint8_t> sealHello(const Key& nodePrivate, const Key& relayPublic,
                                    const std::uint8_t* challenge) {
    ensureSodium();
    Key pub = publicKeyOf(nodePrivate);
    // Layout: node public key (32 bytes), nonce, then the sealed challenge with its MAC.
    std::vector<std::uint8_t> out(32 + crypto_box_NONCEBYTES + kChallengeSize + crypto_box_MACBYTES);
    std::copy(pub.begin(), pub.end(), out.begin());
    randombytes_buf(out.data() + 32, crypto_box_NONCEBYTES);
    if (crypto_box_easy(out.data() + 32 + crypto_box_NONCEBYTES, challenge, kChallengeSize, out.data() + 32,
                        relayPublic.data(), nodePrivate.data()) != 0)
        return {}; // a degenerate relay key
    return out;
}

std::optional<Key> openHello(const std::vector<std::uint8_t>& payload, const Key& relayPrivate,
                             const std::uint8_t* challenge) {
    // Any other size is rejected before the key is read.
    if (payload.size() != 32 + crypto_box_NONCEBYTES + kChallengeSize + crypto_box_MACBYTES)
        return std::nullopt;
    Key node;
    std::copy(payload.begin(), payload.begin() + 32, node.begin());
    std::uint8_t opened[kChallengeSize];
    // The box opens under the claimed key only if its private key sealed it; the plaintext must
    // also equal this connection's challenge, compared in constant time, so a hello from another
    // session fails.
    if (crypto_box_open_easy(opened, payload.data() + 32 + crypto_box_NONCEBYTES,
                             kChallengeSize + crypto_box_MACBYTES, payload.data() + 32, node.data(),
                             relayPrivate.data()) != 0 ||
        sodium_memcmp(opened, challenge, kChallengeSize) != 0)
        return std::nullopt;
    return node;
}

std::vector<std::uint8_t> sealWelcome(const Key& relayPrivate, const Key& nodePublic,
                                      const std::uint8_t* challenge) {
    // Like a hello without the key prefix, since the node already knows the relay's public key.
    std::vector<std::uint8_t> out(crypto_box_NONCEBYTES + kChallengeSize + crypto_box_MACBYTES);
    randombytes_buf(out.data(), crypto_box_NONCEBYTES);
    if (crypto_box_easy(out.data() + crypto_box_NONCEBYTES, challenge, kChallengeSize, out.data(),
                        nodePublic.data(), relayPrivate.data()) != 0)
        return {};
    return out;
}

bool openWelcome(const std::vector<std::uint8_t>& payload, const Key& relayPublic, const Key& nodePrivate,
                 const std::uint8_t* challenge) {
    if (payload.size() != crypto_box_NONCEBYTES + kChallengeSize + crypto_box_MACBYTES)
        return false;
    std::uint8_t opened[kChallengeSize];
    // True only when the box opens under the relay's public key and holds the node's own
    // challenge.
    return crypto_box_open_easy(opened, payload.data() + crypto_box_NONCEBYTES,
                                kChallengeSize + crypto_box_MACBYTES, payload.data(), relayPublic.data(),
                                nodePrivate.data()) == 0 &&
           sodium_memcmp(opened, challenge, kChallengeSize) == 0;
}

} // namespace tailnet::relay
