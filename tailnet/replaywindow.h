#pragma once

#include "tailnet/constants.h"

#include <array>
#include <cstdint>

namespace tailnet::wg {

// Sliding window over received counters; a counter is accepted once, and only when it is not
// older than the window behind the highest one seen.
class ReplayWindow {
public:
    bool accept(std::uint64_t counter) {
        if (counter >= kRejectAfterMessages)
            return false;
        if (!seenAny || counter > highest) {
            std::uint64_t shift = seenAny ? counter - highest : kReplayWindowBits;
            if (shift >= kReplayWindowBits) {
                words.fill(0);
            } else {
                for (std::uint64_t c = highest + 1; c <= counter; ++c)
                    clear(c);
            }
            highest = counter;
            seenAny = true;
            set(counter);
            return true;
        }
        if (highest - counter >= kReplayWindowBits)
            return false;
        if (test(counter))
            return false;
        set(counter);
        return true;
    }

private:
    static constexpr std::size_t kWords = kReplayWindowBits / 64;
    bool test(std::uint64_t c) const { return words[(c / 64) % kWords] >> (c % 64) & 1; }
    void set(std::uint64_t c) { words[(c / 64) % kWords] |= 1ull << (c % 64); }
    void clear(std::uint64_t c) { words[(c / 64) % kWords] &= ~(1ull << (c % 64)); }

    std::array<std::uint64_t, kWords> words{};
    std::uint64_t highest = 0;
    bool seenAny = false;
};

} // namespace tailnet::wg
