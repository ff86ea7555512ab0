#include "playback/displaylink.h"

#include <vector>

namespace tavori {

DisplayLink& DisplayLink::of(Scheduler& scheduler) {
    // A link outlives its subscribers, and every subscriber keeps its scheduler alive, so a
    // link is never left running on a scheduler that is gone. Never destroyed: at exit the
    // schedulers may be gone first.
    static auto* links = new std::map<Scheduler*, std::unique_ptr<DisplayLink>>;
    auto& link = (*links)[&scheduler];
    if (!link)
        link.reset(new DisplayLink(scheduler));
    return *link;
}

DisplayLink::Subscription DisplayLink::add(std::function<void()> tick) {
    const Subscription id = next_++;
    ticks_.emplace(id, std::make_shared<std::function<void()>>(std::move(tick)));
    if (!timer_.isActive())
        timer_.start(scheduler_, interval, [this] { this->tick(); });
    return id;
}

void DisplayLink::remove(Subscription subscription) {
    ticks_.erase(subscription);
    if (ticks_.empty())
        timer_.stop();
}

void DisplayLink::tick() {
    // A tick may add or remove subscribers, its own included.
    std::vector<std::pair<Subscription, std::shared_ptr<std::function<void()>>>> due(ticks_.begin(),
                                                                                     ticks_.end());
    for (const auto& [id, callback] : due)
        if (ticks_.count(id))
            (*callback)();
}

} // namespace tavori
