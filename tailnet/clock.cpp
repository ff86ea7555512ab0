/*
 * Supplies the process-wide production clock: steady_clock for monotonic timer time and
 * system_clock for wall-clock time, both as nanosecond counts.
 */
#include "tailnet/clock.h"

namespace tailnet {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::nanoseconds now() const override {
        // Counts from steady_clock's own epoch, so only differences between readings carry
        // meaning.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    std::uint64_t wallNanos() const override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
};

} // namespace

Clock& systemClock() {
    static SystemClock* clock = new SystemClock; // never destroyed: threads may outlive static destructors
    return *clock;
}

} // namespace tailnet
