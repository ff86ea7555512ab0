#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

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

} // namespace tavori
