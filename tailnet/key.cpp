/*
 * Creates, derives, checks and converts Curve25519 keys with libsodium. Each function here that
 * calls libsodium first calls ensureSodium. The text forms are a fixed prefix followed by 64 hex
 * digits: printing goes through toHex, which writes lowercase, and parsing goes through
 * keyFromHex, which accepts either case.
 */
#include "tailnet/key.h"

#include <mutex>
#include <sodium.h>
#include <stdexcept>

namespace tailnet {
namespace {

std::optional<Key> parsePrefixed(std::string_view text, std::string_view prefix) {
    // The length must be exact: a 7-character prefix needs a text of 71 characters, and anything
    // longer or shorter is refused before any hex is read.
    if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    return keyFromHex(text.substr(prefix.size()));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool isZero(const Key& key) {
    std::uint8_t acc = 0;
    // Every byte is ORed in, so the loop always runs over all 32 bytes instead of stopping at the
    // first nonzero one.
    for (auto b : key)
        acc |= b;
    return acc == 0;
}

bool hasSmallOrder(const Key& publicKey) {
    ensureSodium();
    // Every clamped scalar is a multiple of the cofactor 8, so one of them sends exactly the points
    // of small order to zero, which the exchange reports as a failure.
    const Key anyScalar{};
    Key product;
    return crypto_scalarmult_curve25519(product.data(), anyScalar.data(), publicKey.data()) != 0;
}

void ensureSodium() {
    static std::once_flag once;
    // If sodium_init fails, the exception leaves the once flag unset, so a later call tries the
    // set-up again.
    std::call_once(once, [] {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium cannot start");
    });
}

Key generatePrivateKey() {
    ensureSodium();
    Key key;
    randombytes_buf(key.data(), key.size());
    // Clearing the low three bits makes the scalar a multiple of 8; the next line clears the top
    // bit and sets bit 254.
    key[0] &= 248;
    key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
    return key;
}

Key publicKeyOf(const Key& privateKey) {
    ensureSodium();
    Key pub{};
    crypto_scalarmult_curve25519_base(pub.data(), privateKey.data());
    return pub;
}

std::optional<Key> parsePrivateKey(std::string_view text) {
    return parsePrefixed(text, kPrivateKeyPrefix);
}
std::optional<Key> parseNodeKey(std::string_view text) {
    return parsePrefixed(text, kNodeKeyPrefix);
}

std::string printPrivateKey(const Key& key) {
    return std::string(kPrivateKeyPrefix) + toHex(key.data(), key.size());
}
std::string printNodeKey(const Key& key) {
    return std::string(kNodeKeyPrefix) + toHex(key.data(), key.size());
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, so byte 0xa5 becomes "a5".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::optional<Key> keyFromHex(std::string_view hex) {
    if (hex.size() != 64)
        return std::nullopt;
    Key key;
    for (std::size_t i = 0; i < 32; ++i) {
        // Any character outside 0-9, a-f and A-F makes hexValue return -1, and the whole key is
        // refused.
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
}

} // namespace tailnet
