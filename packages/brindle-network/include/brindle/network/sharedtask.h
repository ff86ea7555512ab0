#pragma once

#include "platform/canceltoken.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace brindle::network {

// The value of work that yields nothing (QCoro keeps its results in a variant with std::monostate).
struct Unit {};

namespace detail {
inline void resumeLater(std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}
} // namespace detail

// The result of a piece of work that runs on by itself and that any number of coroutines may
// await; dropping the handle does not stop the work. Awaiters resume from the event loop.
template <typename T>
class SharedTask {
public:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
        tavori::CancelToken token;

        void finish() {
            done = true;
            for (auto handle : std::exchange(waiters, {}))
                detail::resumeLater(handle);
        }
    };

    SharedTask() = default;

    static std::shared_ptr<State> makeState() { return std::make_shared<State>(); }
    // Follows `task` to its end; `task` should have been started with `state`'s token.
    static SharedTask adopt(std::shared_ptr<State> state, QCoro::Task<T> task) {
        drive(state, std::move(task));
        return SharedTask(std::move(state));
    }
    static SharedTask adopt(QCoro::Task<T> task) { return adopt(makeState(), std::move(task)); }
    // A handle on a state that someone else finishes.
    static SharedTask of(std::shared_ptr<State> state) { return SharedTask(std::move(state)); }

    bool valid() const { return bool(state_); }
    bool done() const { return state_ && state_->done; }
    void cancel() const {
        if (state_)
            state_->token.cancel();
    }
    friend bool operator==(const SharedTask& a, const SharedTask& b) { return a.state_ == b.state_; }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        T await_resume() const {
            if (state->error)
                std::rethrow_exception(state->error);
            return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_}; }

private:
    explicit SharedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static QCoro::Task<void> drive(std::shared_ptr<State> state, QCoro::Task<T> task) {
        try {
            state->value.emplace(co_await std::move(task));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finish();
    }

    std::shared_ptr<State> state_;
};

} // namespace brindle::network
