#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

// Runs a task to its end on this thread's event loop and returns its value or rethrows its
// error (QCoro::waitFor never returns when the task throws). Gives up after `seconds` of real time.
namespace testing {

struct Unit {};

template <typename T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> value;
    std::exception_ptr error;
    bool done = false;
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value.emplace();
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// A task running in the background whose end a test can wait for.
template <typename T>
class Pending {
public:
    explicit Pending(QCoro::Task<T> task) : outcome_(std::make_shared<Outcome<T>>()) {
        collect<T>(std::move(task), outcome_);
    }
    bool done() const { return outcome_->done; }
    // Waits (real time) for the end; false when it did not come.
    bool wait(double seconds = 10) const {
        QDeadlineTimer deadline(qint64(seconds * 1000));
        while (!outcome_->done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        return outcome_->done;
    }
    std::exception_ptr error() const { return outcome_->error; }
    auto get() const {
        if (!outcome_->done)
            throw std::runtime_error("task did not finish");
        if (outcome_->error)
            std::rethrow_exception(outcome_->error);
        if constexpr (!std::is_void_v<T>)
            return *outcome_->value;
    }

private:
    std::shared_ptr<Outcome<T>> outcome_;
};

template <typename T>
T runSync(QCoro::Task<T> task, double seconds = 10) {
    Pending<T> pending(std::move(task));
    if (!pending.wait(seconds))
        throw std::runtime_error("task did not finish in time");
    return pending.get();
}

// Processes events until `condition` holds; false when it did not within `seconds` of real time.
template <typename F>
bool waitUntil(F condition, double seconds = 10) {
    QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

} // namespace testing
