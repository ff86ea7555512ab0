/*
 * Implements the handshake primitives over libb2's BLAKE2s and libsodium. These are 32-byte
 * hashing, 16-byte keyed MACs, an HMAC built on the unkeyed hash, a Noise HKDF chained on that
 * HMAC, X25519, and ChaCha20-Poly1305 and XChaCha20-Poly1305 sealing. Intermediate secrets are
 * zeroed with sodium_memzero before each function returns.
 */
#include "tailnet/crypto.h"

#include <blake2.h>
#include <cstring>
#include <sodium.h>

namespace tailnet::crypto {
namespace {

// BLAKE2s's block size, to which HMAC pads its key.
constexpr std::size_t kBlockSize = 64;

void nonceFor(std::uint8_t nonce[12], std::uint64_t counter) {
    // Counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00: four zero bytes, then the counter with
    // its least significant byte first.
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

} // namespace

Hash hash(Bytes a, Bytes b) {
    blake2s_state s;
    blake2s_init(&s, 32);
    blake2s_update(&s, a.data(), a.size());
    // Both parts are hashed as one concatenated input, so hash(h, data) is BLAKE2s of h followed
    // by data.
    if (!b.empty())
        blake2s_update(&s, b.data(), b.size());
    Hash out;
    blake2s_final(&s, out.data(), out.size());
    return out;
}

Mac mac(Bytes key, Bytes data) {
    blake2s_state s;
    blake2s_init_key(&s, 16, key.data(), key.size());
    blake2s_update(&s, data.data(), data.size());
    Mac out;
    blake2s_final(&s, out.data(), out.size());
    return out;
}

Hash hmac(Bytes key, Bytes data) {
    std::uint8_t block[kBlockSize] = {};
    // Keys longer than the block are first hashed down to 32 bytes; shorter keys are zero-padded
    // to the block.
    if (key.size() > kBlockSize) {
        Hash k = hash(key);
        std::memcpy(block, k.data(), k.size());
    } else {
        std::memcpy(block, key.data(), key.size());
    }
    std::uint8_t pad[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i)
        pad[i] = block[i] ^ 0x36;
    // Standard HMAC over the padded key: out = H(key^opad || H(key^ipad || data)).
    Hash inner = hash(Bytes(pad, kBlockSize), data);
    for (std::size_t i = 0; i < kBlockSize; ++i)
        pad[i] = block[i] ^ 0x5c;
    Hash out = hash(Bytes(pad, kBlockSize), inner);
    wipe(block, sizeof block);
    wipe(pad, sizeof pad);
    wipe(inner.data(), inner.size());
    return out;
}

void kdf(const Hash& chainingKey, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
    Hash prk = hmac(chainingKey, input);
    std::uint8_t one = 1;
    // Each output is the HMAC under the extracted key of the previous output plus a one-byte
    // index: t1 = HMAC(prk, 1), t2 = HMAC(prk, t1||2), t3 = HMAC(prk, t2||3).
    Hash t1 = hmac(prk, Bytes(&one, 1));
    if (out1)
        *out1 = t1;
    // t2 is computed whenever out3 is wanted, even with out2 null, because t3 depends on it.
    if (out2 || out3) {
        std::uint8_t buf[33];
        std::memcpy(buf, t1.data(), 32);
        buf[32] = 2;
        Hash t2 = hmac(prk, Bytes(buf, 33));
        if (out2)
            *out2 = t2;
        if (out3) {
            std::memcpy(buf, t2.data(), 32);
            buf[32] = 3;
            *out3 = hmac(prk, Bytes(buf, 33));
        }
        wipe(buf, sizeof buf);
        wipe(t2.data(), t2.size());
    }
    wipe(prk.data(), prk.size());
    wipe(t1.data(), t1.size());
}

bool dh(Key& out, const Key& privateKey, const Key& publicKey) {
    if (crypto_scalarmult_curve25519(out.data(), privateKey.data(), publicKey.data()) == 0)
        return true;
    // libsodium may leave the output unwritten; a failed exchange never carries stale bytes on.
    out = {};
    return false;
}

void seal(std::uint8_t* out, const Hash& key, std::uint64_t counter, Bytes plain, Bytes ad) {
    std::uint8_t nonce[12];
    nonceFor(nonce, counter);
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(),
                                              nullptr, nonce, key.data());
}

bool open(std::uint8_t* out, const Hash& key, std::uint64_t counter, Bytes sealed, Bytes ad) {
    std::uint8_t nonce[12];
    nonceFor(nonce, counter);
    // Returns false on a tag mismatch. sealed includes the 16-byte tag, so out receives
    // sealed.size() - 16 bytes.
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(),
                                                     ad.data(), ad.size(), nonce, key.data()) == 0;
}

// The caller supplies a 24-byte nonce instead of a counter; cookie replies carry it in clear.
void xseal(std::uint8_t* out, const Hash& key, const std::uint8_t* nonce24, Bytes plain, Bytes ad) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(),
                                               nullptr, nonce24, key.data());
}

bool xopen(std::uint8_t* out, const Hash& key, const std::uint8_t* nonce24, Bytes sealed, Bytes ad) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(),
                                                      ad.data(), ad.size(), nonce24, key.data()) == 0;
}

void wipe(void* data, std::size_t size) {
    sodium_memzero(data, size);
}
void randomBytes(void* data, std::size_t size) {
    randombytes_buf(data, size);
}

} // namespace tailnet::crypto
