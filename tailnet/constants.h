/*
 * Holds the protocol constants the device uses. These are the construction, identifier and label
 * strings hashed into handshake keys, and the rekey and reject limits by message count and age.
 * They also cover the timers for retries, keepalives and cookies, the four message type bytes with
 * their wire sizes, and local limits for the replay window and queued packets.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// WireGuard's protocol constants, named as the protocol names them.
namespace tailnet::wg {

using namespace std::chrono_literals;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitiationRate = 20ms;
inline constexpr auto kMaxJitter = 333ms;

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookieReply = 3;
inline constexpr std::uint8_t kTypeTransport = 4;

// Handshake messages of any other length are rejected before their MACs are checked.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = 32; // header + empty sealed payload
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kPaddingMultiple = 16;
inline constexpr std::size_t kMaxPacketSize = 65535;

inline constexpr std::size_t kReplayWindowBits = 2048;
// Packets queued for a peer that has no usable session; past this count the oldest is dropped.
inline constexpr std::size_t kMaxStagedPackets = 128;

} // namespace tailnet::wg
