#pragma once

#include <chrono>
#include <cstdint>

namespace tailnet {

// The time sources the tunnel needs; tests hand in their own to run timers without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time for timers.
    virtual std::chrono::nanoseconds now() const = 0;
    // Wall-clock nanoseconds since 1970, for handshake time stamps.
    virtual std::uint64_t wallNanos() const = 0;
};

Clock& systemClock();

class ManualClock : public Clock {
public:
    std::chrono::nanoseconds now() const override { return current; }
    std::uint64_t wallNanos() const override {
        return wallStart + static_cast<std::uint64_t>(current.count());
    }
    void advance(std::chrono::nanoseconds by) { current += by; }

private:
    std::chrono::nanoseconds current{std::chrono::hours(1)};
    std::uint64_t wallStart = 1'700'000'000ull * 1'000'000'000ull;
};

} // namespace tailnet
