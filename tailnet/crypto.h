#pragma once

#include "tailnet/key.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The primitives the handshake composes: BLAKE2s from libb2, the rest from libsodium.
namespace tailnet::crypto {

using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

Hash hash(Bytes a, Bytes b = {});
Mac mac(Bytes key, Bytes data);
Hash hmac(Bytes key, Bytes data);
// HKDF over HMAC-BLAKE2s, as the Noise framework defines it; fills one to three outputs.
void kdf(const Hash& chainingKey, Bytes input, Hash* out1, Hash* out2 = nullptr, Hash* out3 = nullptr);

// X25519; false, with `out` all zero, when the shared point is all zero.
bool dh(Key& out, const Key& privateKey, const Key& publicKey);

// ChaCha20-Poly1305 with WireGuard's nonce: four zero bytes and a little-endian counter.
void seal(std::uint8_t* out, const Hash& key, std::uint64_t counter, Bytes plain, Bytes ad);
bool open(std::uint8_t* out, const Hash& key, std::uint64_t counter, Bytes sealed, Bytes ad);
void xseal(std::uint8_t* out, const Hash& key, const std::uint8_t* nonce24, Bytes plain, Bytes ad);
bool xopen(std::uint8_t* out, const Hash& key, const std::uint8_t* nonce24, Bytes sealed, Bytes ad);

void wipe(void* data, std::size_t size);
void randomBytes(void* data, std::size_t size);

} // namespace tailnet::crypto
