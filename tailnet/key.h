#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tailnet {

// A Curve25519 key; all zero means absent.
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPrivateKeyPrefix = "tcpriv:";
inline constexpr std::string_view kNodeKeyPrefix = "tcnode:";

bool isZero(const Key& key);
// A public key that X25519 takes to zero with every private key (all zero included, in any of its
// encodings): no session can be keyed with it, so it names nobody.
bool hasSmallOrder(const Key& publicKey);

// Runs libsodium's one-time set-up; every entry point that uses crypto calls it.
void ensureSodium();

// A random private key, clamped as X25519 scalars are.
Key generatePrivateKey();
Key publicKeyOf(const Key& privateKey);

std::optional<Key> parsePrivateKey(std::string_view text);
std::optional<Key> parseNodeKey(std::string_view text);
std::string printPrivateKey(const Key& key);
std::string printNodeKey(const Key& key);

std::string toHex(const std::uint8_t* data, std::size_t size);
std::optional<Key> keyFromHex(std::string_view hex);

} // namespace tailnet
