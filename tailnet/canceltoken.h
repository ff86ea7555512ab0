#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tailnet {

// A cancellation token: cancelled by its owner, by its parent, or when its deadline passes.
// Copies share one state.
class CancelToken {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    CancelToken();
    // A token cancelled with this one, and at the latest after `timeout`.
    CancelToken child(std::chrono::steady_clock::duration timeout) const;
    // Detaches a child from its parent; the child stays as it is.
    void release() const;

    void cancel() const;
    bool isCancelled() const; // cancelled, not merely expired
    bool expired() const;     // cancelled or past its deadline
    std::optional<TimePoint> deadline() const;

    // Runs `callback` once when the token is cancelled (at once when it already is). The returned
    // id removes it again.
    int onCancel(std::function<void()> callback) const;
    void removeCallback(int id) const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace tailnet
