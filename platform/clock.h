#pragma once

#include "platform/canceltoken.h"

#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>

namespace tavori {

// Timers on the main thread. Every timer and wait of the system goes through a scheduler, so
// tests can run them in virtual time.
class Scheduler {
public:
    using TimerId = quint64;
    virtual ~Scheduler() = default;

    // Calls `callback` after `seconds`, then every `seconds` again when `repeating`.
    virtual TimerId schedule(double seconds, bool repeating, std::function<void()> callback) = 0;
    // Stops a timer; unknown or spent ids are ignored.
    virtual void unschedule(TimerId id) = 0;
};

// Time: monotonic uptime, wall-clock time, and cancellable sleeps.
class Clock : public Scheduler {
public:
    // Seconds since an arbitrary start; never goes back.
    virtual double uptime() const = 0;
    // Seconds since 1970.
    virtual double wallNow() const = 0;

    // Resumes after `seconds`; throws `Cancelled` as soon as the token is cancelled.
    QCoro::Task<void> sleep(double seconds, CancelToken token = {});

    // The process's real clock (steady_clock and QTimer).
    static std::shared_ptr<Clock> system();
};

// A repeating timer that stops when it goes out of scope.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;
    ~RepeatingTimer() { stop(); }

    void start(Scheduler& scheduler, double interval, std::function<void()> callback);
    void stop();
    bool isActive() const { return scheduler_ != nullptr; }

private:
    Scheduler* scheduler_ = nullptr;
    Scheduler::TimerId id_ = 0;
};

// Virtual time for tests: nothing happens until `advance` moves the time on, and then every
// timer and sleep that falls due runs in deadline order, with posted events delivered after each.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double uptime = 1000.0, double wallNow = 1.8e9);

    double uptime() const override { return now_; }
    double wallNow() const override { return wall_ + (now_ - start_); }
    TimerId schedule(double seconds, bool repeating, std::function<void()> callback) override;
    void unschedule(TimerId id) override;

    void advance(double seconds);
    // Runs what is due now (a zero-length sleep or timer) without moving the time.
    void runDue() { advance(0); }
    void setWallNow(double seconds);
    int pendingTimers() const { return int(timers_.size()); }

private:
    struct Timer {
        double deadline;
        double interval;
        bool repeating;
        std::shared_ptr<std::function<void()>> callback;
    };
    double start_;
    double now_;
    double wall_;
    TimerId nextId_ = 1;
    std::map<TimerId, Timer> timers_;
};

} // namespace tavori
