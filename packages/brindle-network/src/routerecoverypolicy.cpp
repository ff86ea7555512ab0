/*
 * Keeps one sample per route key, holding a success streak and a failure backoff. `observe`
 * approves a promotion only after at least 6 counted successes spanning at least 30, past the
 * route's `blockedUntil` and the activation hold. `preparationFailed` replaces the sample with a
 * doubling block.
 */
#include "brindle/network/routerecoverypolicy.h"

#include <algorithm>
#include <cmath>

namespace brindle::network {

namespace {
constexpr double activationHold = 60;
constexpr double minimumSpacing = 4.5;
constexpr double streakGap = 12;
constexpr int successesRequired = 6;
constexpr double minimumSpan = 30;
constexpr double backoffBase = 30;
constexpr double backoffCap = 300;
constexpr int maximumLevel = 4;
constexpr double failureMemory = 300;
} // namespace

void RouteRecoveryPolicy::didActivate(double now) {
    promotionAllowedAt_ = now + activationHold;
    // A new activation clears every streak, so promotion evidence must be gathered again.
    resetObservations();
}

void RouteRecoveryPolicy::didPromote(const QString&, double now) {
    // The key is ignored; promotion resets like an activation.
    didActivate(now);
}

// Only streaks are cleared; `blockedUntil`, `failures` and `lastFailure` remain.
void RouteRecoveryPolicy::resetObservations() {
    for (auto& sample : samples_) {
        sample.count = 0;
        sample.firstSuccess.reset();
        sample.lastSuccess.reset();
    }
}

bool RouteRecoveryPolicy::observe(const QString& key, bool succeeded, double now) {
    Sample sample = samples_.value(key);
    if (!succeeded) {
        sample.count = 0;
        sample.firstSuccess.reset();
        sample.lastSuccess.reset();
        samples_.insert(key, sample);
        return false;
    }
    bool counted = true;
    // A gap over `streakGap` restarts the streak. A success under `minimumSpacing` after the last
    // is ignored without a reset and does not move `lastSuccess`.
    if (sample.lastSuccess) {
        const double gap = now - *sample.lastSuccess;
        if (gap > streakGap) {
            sample.count = 0;
            sample.firstSuccess.reset();
        }
        counted = gap >= minimumSpacing;
    }
    if (counted) {
        if (!sample.firstSuccess)
            sample.firstSuccess = now;
        sample.count += 1;
        sample.lastSuccess = now;
    }
    // With successes at 0, 5, …, 30, the check fails at 25 (6 successes spanning 25) and passes at
    // 30 (7 spanning 30), provided the hold and block have passed.
    const bool result = sample.count >= successesRequired &&
                        now - sample.firstSuccess.value_or(now) >= minimumSpan &&
                        now >= sample.blockedUntil && now >= promotionAllowedAt_;
    samples_.insert(key, sample);
    return result;
}

void RouteRecoveryPolicy::preparationFailed(const QString& key, double now) {
    const auto it = samples_.constFind(key);
    int previous = it == samples_.constEnd() ? 0 : it->failures;
    // Failures older than `failureMemory` are forgotten, so the level starts over at 1.
    if (it != samples_.constEnd() && it->lastFailure && now - *it->lastFailure >= failureMemory)
        previous = 0;
    const int level = std::min(previous + 1, maximumLevel);
    Sample sample;
    // Levels 1 to 4 block for 60, 120, 240 and 300. The fresh sample also drops any success
    // streak.
    sample.blockedUntil = now + std::min(backoffBase * std::pow(2.0, level), backoffCap);
    sample.failures = level;
    sample.lastFailure = now;
    samples_.insert(key, sample);
}

void RouteRecoveryPolicy::activeRouteFailed(const QString& key, double now) {
    preparationFailed(key, now);
}

} // namespace brindle::network
