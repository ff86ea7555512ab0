/*
 * Provides the real clock, built on steady and system time with QTimers owned by one QObject, and
 * the virtual ManualClock for tests. It also provides a cancellable sleep that works on either
 * clock. A sleep schedules a one-shot timer and registers with the token. Whichever of the two
 * comes first marks the shared SleepState done, cancels the other and resumes the coroutine.
 */
#include "platform/clock.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <limits>

namespace tavori {

namespace {

class SystemClock final : public Clock {
public:
    double uptime() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    double wallNow() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    // Negative delays are clamped to 0 and milliseconds are rounded: 0.0004 s becomes a 0 ms timer
    // that fires on the next pass of the event loop.
    TimerId schedule(double seconds, bool repeating, std::function<void()> callback) override {
        auto* timer = new QTimer(&owner_);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(!repeating);
        timer->setInterval(int(std::lround(std::max(0.0, seconds) * 1000.0)));
        const TimerId id = nextId_++;
        timers_.emplace(id, timer);
        QObject::connect(timer, &QTimer::timeout, timer,
                         [this, id, repeating, callback = std::move(callback)] {
                             // A one-shot timer forgets its id before the callback runs, so the
                             // callback may schedule again, and a later unschedule of that id is
                             // ignored.
                             if (!repeating)
                                 unschedule(id);
                             callback();
                         });
        timer->start();
        return id;
    }
    void unschedule(TimerId id) override {
        auto it = timers_.find(id);
        if (it == timers_.end())
            return;
        // The QPointer is null once the timer object is gone; deleteLater is used because
        // unschedule can be called from inside the timer's own timeout.
        if (it->second) {
            it->second->stop();
            it->second->deleteLater();
        }
        timers_.erase(it);
    }

private:
    QObject owner_;
    TimerId nextId_ = 1;
    std::map<TimerId, QPointer<QTimer>> timers_;
};

// Resumes the sleeping coroutine from the scheduler's callback or on cancel. A cancel on the
// sleeper's own thread resumes it there and then, so a sleep cancelled by its owner's
// destructor ends with the owner even when no event loop runs afterwards; a cancel from
// another thread is posted to the main thread, where the coroutine must resume.
struct SleepState {
    std::coroutine_handle<> handle;
    QThread* thread = nullptr;
    bool suspending = false;
    bool done = false;
    Scheduler::TimerId timer = 0;
    CancelToken::Registration registration;
};

// `done` makes this a no-op when the timer already resumed the sleep, and it stops the timer from
// resuming it a second time.
void endCancelled(const std::shared_ptr<SleepState>& state, Scheduler& scheduler) {
    if (state->done)
        return;
    state->done = true;
    scheduler.unschedule(state->timer);
    // Cancelled while registering: await_suspend carries on without suspending.
    if (!state->suspending)
        state->handle.resume();
}

struct SleepAwaiter {
    Scheduler& scheduler;
    double seconds;
    CancelToken token;
    std::shared_ptr<SleepState> state = std::make_shared<SleepState>();

    // A token that is already cancelled never suspends; await_resume then throws.
    bool await_ready() const { return token.isCancelled(); }
    bool await_suspend(std::coroutine_handle<> handle) {
        state->handle = handle;
        state->thread = QThread::currentThread();
        std::weak_ptr<SleepState> weak = state;
        Scheduler* sched = &scheduler;
        // Weak pointers make a late timer or cancel find nothing to resume once the sleep's state
        // is gone.
        state->timer = scheduler.schedule(seconds, false, [weak] {
            auto s = weak.lock();
            if (!s || s->done)
                return;
            s->done = true;
            s->registration.reset();
            s->handle.resume();
        });
        // While `suspending` is set, a cancel on this thread only marks the sleep done. Resuming
        // here would run the coroutine before await_suspend returns, so the false return below
        // continues it instead.
        state->suspending = true;
        state->registration = token.onCancel([weak, sched, thread = state->thread] {
            if (QThread::currentThread() == thread) {
                if (auto s = weak.lock())
                    endCancelled(s, *sched);
                return;
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak, sched] {
                    if (auto s = weak.lock())
                        endCancelled(s, *sched);
                },
                Qt::QueuedConnection);
        });
        state->suspending = false;
        // False when cancelled during registration: the coroutine continues at once and
        // await_resume throws.
        return !state->done;
    }
    void await_resume() const {
        if (token.isCancelled())
            throw Cancelled{};
    }
};

} // namespace

QCoro::Task<void> Clock::sleep(double seconds, CancelToken token) {
    // A named awaiter: g++ 12 destroys a braced temporary inside co_await twice (here the token).
    SleepAwaiter awaiter{*this, seconds, token};
    co_await awaiter;
}

std::shared_ptr<Clock> Clock::system() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

// Stopping first means a restart never leaves the old timer running.
void RepeatingTimer::start(Scheduler& scheduler, double interval, std::function<void()> callback) {
    stop();
    scheduler_ = &scheduler;
    id_ = scheduler.schedule(interval, true, std::move(callback));
}

void RepeatingTimer::stop() {
    if (scheduler_)
        scheduler_->unschedule(id_);
    scheduler_ = nullptr;
    id_ = 0;
}

ManualClock::ManualClock(double uptime, double wallNow) : start_(uptime), now_(uptime), wall_(wallNow) {}

Scheduler::TimerId ManualClock::schedule(double seconds, bool repeating, std::function<void()> callback) {
    const TimerId id = nextId_++;
    const double interval = std::max(0.0, seconds);
    timers_.emplace(id, Timer{now_ + interval, interval, repeating,
                              std::make_shared<std::function<void()>>(std::move(callback))});
    return id;
}

void ManualClock::unschedule(TimerId id) {
    timers_.erase(id);
}

void ManualClock::setWallNow(double seconds) {
    // Keeps wallNow() equal to `seconds` now while it still advances with uptime: with start 1000
    // and now 1010, setWallNow(500) sets wall_ to 490, and wallNow() = 490 + 10 = 500.
    wall_ = seconds - (now_ - start_);
}

void ManualClock::advance(double seconds) {
    // Negative steps count as 0, so time never goes back.
    const double target = now_ + std::max(0.0, seconds);
    auto deliverPosted = [] {
        if (QCoreApplication::instance())
            QCoreApplication::sendPostedEvents();
    };
    // Events posted before the call are delivered before any timer runs.
    deliverPosted();
    for (;;) {
        // Earliest due timer; ties go to the one scheduled first.
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.deadline <= target &&
                (due == timers_.end() || it->second.deadline < due->second.deadline))
                due = it;
        }
        if (due == timers_.end())
            break;
        // Time jumps to each deadline before its callback runs, so the callback sees uptime() at
        // its due time.
        now_ = std::max(now_, due->second.deadline);
        // The callback is held through its shared pointer because the timer entry may be erased
        // here or by the callback itself.
        auto callback = due->second.callback;
        // A repeating timer with a zero interval is dropped after one run, so the loop cannot fire
        // it forever at the same instant.
        if (due->second.repeating && due->second.interval > 0)
            due->second.deadline += due->second.interval;
        else
            timers_.erase(due);
        (*callback)();
        deliverPosted();
    }
    // Time ends at the target even when no timer fell due.
    now_ = target;
    deliverPosted();
}

} // namespace tavori
