/*
 * Cancellation tokens whose copies share one State through a shared_ptr. child makes a token
 * linked to its parent by a callback registered on the parent; it holds the child only weakly and
 * has a deadline no later than the parent's. release removes that link. cancel runs each
 * registered callback once, outside the lock.
 */
#include "tailnet/canceltoken.h"

#include <vector>

namespace tailnet {

struct CancelToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::optional<TimePoint> deadline;
    std::map<int, std::function<void()>> callbacks;
    int nextId = 1;
    std::weak_ptr<State> parent;
    int parentRegistration = 0;
};

CancelToken::CancelToken() : state(std::make_shared<State>()) {}

CancelToken CancelToken::child(std::chrono::steady_clock::duration timeout) const {
    CancelToken c;
    auto limit = std::chrono::steady_clock::now() + timeout;
    auto parentDeadline = deadline();
    // The child deadline is the earlier of the parent's deadline and now plus `timeout`.
    c.state->deadline = parentDeadline && *parentDeadline < limit ? *parentDeadline : limit;
    std::weak_ptr<State> weakChild = c.state;
    c.state->parent = state;
    // Weak, so the parent's callback does not keep a child alive.
    c.state->parentRegistration = onCancel([weakChild] {
        if (auto s = weakChild.lock()) {
            CancelToken t;
            t.state = s;
            t.cancel();
        }
    });
    return c;
}

// Needed for every child of a long-lived parent, or its callback map keeps growing.
void CancelToken::release() const {
    std::shared_ptr<State> parent;
    int id = 0;
    {
        std::lock_guard lock(state->mutex);
        parent = state->parent.lock();
        id = state->parentRegistration;
        state->parent.reset();
        state->parentRegistration = 0;
    }
    if (parent && id) {
        CancelToken p;
        p.state = parent;
        p.removeCallback(id);
    }
}

void CancelToken::cancel() const {
    std::map<int, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled)
            return;
        state->cancelled = true;
        // Swapped out so callbacks, which lock child states, run without this mutex held.
        callbacks.swap(state->callbacks);
    }
    for (auto& [id, cb] : callbacks)
        cb();
}

bool CancelToken::isCancelled() const {
    std::lock_guard lock(state->mutex);
    return state->cancelled;
}

bool CancelToken::expired() const {
    std::lock_guard lock(state->mutex);
    // Unlike isCancelled, also true once the deadline has passed.
    return state->cancelled || (state->deadline && std::chrono::steady_clock::now() >= *state->deadline);
}

std::optional<CancelToken::TimePoint> CancelToken::deadline() const {
    std::lock_guard lock(state->mutex);
    return state->deadline;
}

int CancelToken::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state->mutex);
        if (!state->cancelled) {
            int id = state->nextId++;
            state->callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    // On an already cancelled token the callback runs at once and 0 is returned, which release
    // treats as nothing to remove.
    callback();
    return 0;
}

void CancelToken::removeCallback(int id) const {
    std::lock_guard lock(state->mutex);
    state->callbacks.erase(id);
}

} // namespace tailnet
