#pragma once

#include "platform/clock.h"

#include <functional>

// Virtual time that counts the timers armed on it, so a test can see a session re-arm its idle
// timer when something arrives.
class CountingClock final : public tavori::Clock {
public:
    double uptime() const override { return time.uptime(); }
    double wallNow() const override { return time.wallNow(); }
    TimerId schedule(double seconds, bool repeating, std::function<void()> callback) override {
        ++armed;
        return time.schedule(seconds, repeating, std::move(callback));
    }
    void unschedule(TimerId id) override { time.unschedule(id); }

    tavori::ManualClock time;
    int armed = 0;
};
