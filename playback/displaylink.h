#pragma once

#include "platform/clock.h"

#include <functional>
#include <map>
#include <memory>

namespace tavori {

// The 30 Hz drawing tick shared by every player on one scheduler, as a screen's display link is:
// all players draw in the same turn of the event loop, so the window renders once for all of
// their new frames instead of once per player.
class DisplayLink {
public:
    using Subscription = quint64;

    // The link of this scheduler.
    static DisplayLink& of(Scheduler& scheduler);

    // `tick` runs on every tick until `remove`; the link runs while anyone is subscribed.
    Subscription add(std::function<void()> tick);
    // Unknown or spent subscriptions are ignored; safe from inside a tick.
    void remove(Subscription subscription);
    int subscribers() const { return int(ticks_.size()); }

    static constexpr double interval = 1.0 / 30.0;

private:
    explicit DisplayLink(Scheduler& scheduler) : scheduler_(scheduler) {}
    void tick();

    Scheduler& scheduler_;
    RepeatingTimer timer_;
    Subscription next_ = 1;
    std::map<Subscription, std::shared_ptr<std::function<void()>>> ticks_;
};

} // namespace tavori
