/*
 * Cancel tokens keep their state behind a mutex: a flag and a map of callbacks keyed by id. Cancel
 * sets the flag once and runs the callbacks it swapped out. A registration removes its entry when
 * it dies. A child token follows its parent through one such registration.
 */
#include "platform/canceltoken.h"

#include "platform/urlerror.h"

#include <map>
#include <mutex>
#include <vector>

namespace tavori {

struct CancelState {
    std::mutex mutex;
    bool cancelled = false;
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> callbacks;
    CancelToken::Registration parentLink;
};

CancelToken::CancelToken() : state_(std::make_shared<CancelState>()) {}

// Callbacks run after the lock is released, so one may register, reset or cancel on this token
// without deadlock; a second cancel returns at once, so each callback runs at most once.
void CancelToken::cancel() const {
    std::map<quint64, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled)
            return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, callback] : callbacks)
        callback();
}

bool CancelToken::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancelToken::throwIfCancelled() const {
    if (isCancelled())
        throw Cancelled{};
}

CancelToken CancelToken::child() const {
    CancelToken token;
    // The parent's callback holds the child only weakly, so a parent does not keep its dropped
    // children alive; the child's parentLink deregisters that callback when the child's state
    // goes.
    std::weak_ptr<CancelState> weakChild = token.state_;
    token.state_->parentLink = onCancel([weakChild] {
        if (auto state = weakChild.lock()) {
            CancelToken handle;
            handle.state_ = state;
            handle.cancel();
        }
    });
    return token;
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
    Registration registration;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            registration.state_ = state_;
            registration.id_ = state_->nextId++;
            state_->callbacks.emplace(registration.id_, std::move(callback));
            return registration;
        }
    }
    // Already cancelled: the callback runs at once on the calling thread and the returned
    // registration is empty, so its reset does nothing.
    callback();
    return registration;
}

CancelToken::Registration::~Registration() {
    reset();
}

void CancelToken::Registration::reset() {
    if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const UrlError& urlError) {
        return urlError.code == UrlError::Code::cancelled;
    } catch (...) {
        return false;
    }
}

} // namespace tavori
