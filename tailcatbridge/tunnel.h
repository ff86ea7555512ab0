#pragma once

#include "tailcatbridge.h"
#include "timeouts.h"

#include "tailnet/canceltoken.h"
#include "tailnet/client.h"
#include "tailnet/conn.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tailcatbridge {

inline constexpr int kCapacity = 32;
// What each accepted loopback connection's socket may hold on its way to the local reader.
inline constexpr int kLoopbackSendBuffer = 128 * 1024;
// An address text outside these lengths is refused before it is parsed.
inline constexpr std::size_t kMinAddress = 4, kMaxAddress = 16384;

// One handle's tunnel: the warm-up, the loopback listener, the forwards and the teardown.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    using Dial = std::function<std::unique_ptr<tailnet::Conn>(const tailnet::CancelToken&, std::uint16_t,
                                                              std::string&)>;
    // `dial` stands in for the client's own dial only in tests of the core.
    Tunnel(std::shared_ptr<tailnet::Client> client, std::uint16_t remotePort, Timeouts timeouts,
           Dial dial = {});

    // The loopback port and code 0, or port 0 and the failure's code.
    std::int32_t start(std::int32_t& code);
    std::int32_t stateOf(std::int32_t* outError, std::int32_t* outActive);
    // Runs at most once, whoever asks first.
    void shutdown();

private:
    void acceptLoop(int fd);
    void forward(std::shared_ptr<tailnet::SocketConn> accepted);
    void setFailure(std::int32_t code);
    bool track(const std::shared_ptr<tailnet::Conn>& conn);
    void forget(const std::shared_ptr<tailnet::Conn>& conn);
    bool takeSlot();
    void releaseSlot();

    std::mutex initialization;
    std::atomic<bool> closed{false};
    std::mutex mu;
    tailnet::CancelToken ctx;
    std::shared_ptr<tailnet::Client> client;
    std::uint16_t remotePort;
    Dial dialTCP;
    int listener = -1;
    std::set<std::shared_ptr<tailnet::Conn>> connections;
    std::atomic<int> capacity{0};
    std::int32_t state = BRTailcatStateIdle;
    std::int32_t errorCode = BRTailcatErrorNone;
    std::once_flag closeOnce;
    Timeouts timeouts;
};

// Trims white space at both ends of a UTF-8 text, as the address and key checks expect.
std::string trimmed(const char* text);

// The create checks and record; what the exported functions and a test of the core share.
std::shared_ptr<Tunnel> makeTunnelWithPort(const char* address, const char* privateKey,
                                           std::int32_t remotePort, std::int32_t& code,
                                           Timeouts timeouts = {});

} // namespace tailcatbridge
