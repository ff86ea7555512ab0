#pragma once

#include "tailnet/key.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The relay's framing over TCP: type (1 byte), length (3 bytes, big-endian), payload. The relay
// sends a challenge, the node answers with its key and the challenge sealed to the relay's key (so
// nobody registers under a key it does not hold), and the relay proves its own key the same way.
// Afterwards SEND carries (destination key, datagram) and RECV (source key, datagram).
namespace tailnet::relay {

enum class FrameType : std::uint8_t { Challenge = 1, Hello = 2, Welcome = 3, Send = 4, Recv = 5 };

inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kMaxPayload = 70 * 1024;
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

std::vector<std::uint8_t> frame(FrameType type, const std::uint8_t* a, std::size_t aSize,
                                const std::uint8_t* b = nullptr, std::size_t bSize = 0);

// Cuts frames out of a byte stream.
class FrameReader {
public:
    void feed(const std::uint8_t* data, std::size_t size) { buffer.insert(buffer.end(), data, data + size); }
    // The next whole frame; false when none is complete yet. `broken` turns true on a frame that is
    // too long, after which the stream cannot be trusted.
    bool next(FrameType& type, std::vector<std::uint8_t>& payload);
    bool broken = false;

private:
    std::vector<std::uint8_t> buffer;
    std::size_t start = 0;
};

std::vector<std::uint8_t> sealHello(const Key& nodePrivate, const Key& relayPublic,
                                    const std::uint8_t* challenge);
// The node key that sealed a hello, when it sealed this challenge.
std::optional<Key> openHello(const std::vector<std::uint8_t>& payload, const Key& relayPrivate,
                             const std::uint8_t* challenge);
std::vector<std::uint8_t> sealWelcome(const Key& relayPrivate, const Key& nodePublic,
                                      const std::uint8_t* challenge);
bool openWelcome(const std::vector<std::uint8_t>& payload, const Key& relayPublic, const Key& nodePrivate,
                 const std::uint8_t* challenge);

} // namespace tailnet::relay
