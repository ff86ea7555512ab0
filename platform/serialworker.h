#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace tavori {

// One worker thread of its own that runs blocking jobs whole and in order, so one kind of
// blocking work (a keychain, tunnel starts, player teardown) cannot starve another.
// Await the returned future with QCoro.
class SerialWorker {
public:
    SerialWorker() {
        pool_.setMaxThreadCount(1);
        pool_.setExpiryTimeout(-1);
    }
    ~SerialWorker() { pool_.waitForDone(); }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    template <typename F>
    auto run(F&& job) {
        return QtConcurrent::run(&pool_, std::forward<F>(job));
    }

private:
    QThreadPool pool_;
};

} // namespace tavori
