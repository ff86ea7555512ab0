#pragma once

#include "platform/serialworker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>

namespace brindle::network::detail {

// Runs `job` on `worker` and resumes the awaiting coroutine on the main thread with its
// result. The job must not throw; it carries failures in its result.
template <typename Job>
auto onWorker(tavori::SerialWorker& worker, Job job) {
    using Result = decltype(job());
    struct State {
        std::optional<Result> result;
        std::coroutine_handle<> handle;
    };
    struct Awaiter {
        tavori::SerialWorker& worker;
        Job job;
        std::shared_ptr<State> state = std::make_shared<State>();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            state->handle = handle;
            worker.run([state = state, job = std::move(job)]() mutable {
                state->result.emplace(job());
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [state] { state->handle.resume(); }, Qt::QueuedConnection);
            });
        }
        Result await_resume() { return std::move(*state->result); }
    };
    return Awaiter{worker, std::move(job)};
}

} // namespace brindle::network::detail
