#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace tavori {

// Worker threads of their own for one kind of blocking work (a keychain, tunnel starts, player
// teardown), so it cannot starve another. Await the returned future with QCoro.
class WorkerPool {
public:
    // Idle threads stay for `expiryMs` (for good when negative).
    explicit WorkerPool(int threads, int expiryMs = -1) {
        pool_.setMaxThreadCount(threads);
        pool_.setExpiryTimeout(expiryMs);
    }
    ~WorkerPool() { pool_.waitForDone(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    template <typename F>
    auto run(F&& job) {
        return QtConcurrent::run(&pool_, std::forward<F>(job));
    }
    // Blocks until every job handed in so far has run; false when that took longer.
    bool waitForIdle(int timeoutMs) { return pool_.waitForDone(timeoutMs); }

private:
    QThreadPool pool_;
};

// One worker thread that runs its jobs whole and in order.
class SerialWorker : public WorkerPool {
public:
    SerialWorker() : WorkerPool(1) {}
};

// Runs `job` on `worker` and resumes the awaiting coroutine on the main thread with its
// result; the results of one serial worker come back in the order its jobs were handed in.
// The job must not throw: it carries failures in its result.
template <typename Job>
auto onWorker(SerialWorker& worker, Job job) {
    using Result = decltype(job());
    struct State {
        std::optional<Result> result;
        std::coroutine_handle<> handle;
    };
    struct Awaiter {
        SerialWorker& worker;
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

} // namespace tavori
