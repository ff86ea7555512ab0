/*
 * Checks the cancel tokens and the two clocks: ManualClock, whose time moves only when advance is
 * called and which runs due timers from within that call, and the real clock from Clock::system().
 * Tokens form a tree in which a cancel flows from parent to child only, and a sleep given a token
 * ends by throwing Cancelled into the sleeping coroutine, leaving no timer behind. Tests that must
 * hold for both clocks take their rows from the shared clocks() table. The QCoro tasks start
 * running at once, up to their first co_await, and are checked afterwards with isReady() or
 * waitFor.
 */
#include "platform/canceltoken.h"
#include "platform/clock.h"

#include "platform/waitfor.h"

#include <QPointer>
#include <QTest>
#include <QThread>

#include <thread>

using namespace tavori;

class TimeAndCancelTest : public QObject {
    Q_OBJECT

    static void clocks() {
        // Shared by the _data slots of the tests that run with both clocks: the manual row uses a
        // ManualClock, the real row Clock::system().
        QTest::addColumn<bool>("manual");
        QTest::newRow("manual clock") << true;
        QTest::newRow("real clock") << false;
    }

private slots:
    // Cancelling the parent cancels the child and runs its callback once, even though the parent
    // is cancelled twice.
    void childFollowsParentButNotBack() {
        CancelToken parent;
        CancelToken child = parent.child();
        int calls = 0;
        // The registration is kept alive in a local; droppedRegistrationNeverRuns shows that
        // destroying it removes the callback.
        auto registration = child.onCancel([&] { ++calls; });
        child.child().cancel(); // a grandchild's cancel reaches neither
        QVERIFY(!child.isCancelled());
        parent.cancel();
        parent.cancel();
        QVERIFY(child.isCancelled());
        QCOMPARE(calls, 1);
        QVERIFY_THROWS_EXCEPTION(Cancelled, child.throwIfCancelled());

        int late = 0;
        // Registering on a token already cancelled runs the callback during onCancel itself, so
        // late is 1 with no further cancel.
        auto afterwards = child.onCancel([&] { ++late; });
        QCOMPARE(late, 1);
    }

    void droppedRegistrationNeverRuns() {
        CancelToken token;
        int calls = 0;
        {
            // The registration dies at the end of this block, before the cancel, so the callback
            // is gone when cancel runs.
            auto registration = token.onCancel([&] { ++calls; });
        }
        token.cancel();
        QCOMPARE(calls, 0);
    }

    // Timers fire in deadline order, repeating ones at fixed steps, and the clock stands at each
    // deadline while its callback runs.
    void manualClockRunsTimersInOrder() {
        // Starting at 100 makes the expected times absolute: ticks at 100.75 and 101.5, the
        // one-shot at 102.
        ManualClock clock(100);
        QList<QPair<QString, double>> fired;
        clock.schedule(2, false, [&] { fired.append({"once", clock.uptime()}); });
        RepeatingTimer tick;
        // The ticks would go on at 102.25, but the first advance stops at 101.6 and stop() removes
        // the timer before the clock moves again.
        tick.start(clock, 0.75, [&] { fired.append({"tick", clock.uptime()}); });
        const auto cancelled = clock.schedule(1, false, [&] { fired.append({"never", clock.uptime()}); });
        clock.unschedule(cancelled);

        clock.advance(1.6);
        tick.stop();
        // The one-shot at 102 fires during this second advance; the clock ends at 101.6 + 10 =
        // 111.6 with no timer left.
        clock.advance(10);
        const QList<QPair<QString, double>> expected{{"tick", 100.75}, {"tick", 101.5}, {"once", 102}};
        QCOMPARE(fired, expected);
        QCOMPARE(clock.uptime(), 111.6);
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void sleepWaitsForVirtualTime() {
        ManualClock clock;
        const double start = clock.uptime();
        bool done = false;
        // The coroutine suspends in sleep at once; advance of 88.9 leaves it short, the further
        // 0.1 reaches the 89 seconds and resumes it inside advance.
        auto task = [](ManualClock& c, bool& flag) -> QCoro::Task<void> {
            co_await c.sleep(89);
            flag = true;
        }(clock, done);
        clock.advance(88.9);
        QVERIFY(!done);
        clock.advance(0.1);
        QVERIFY(done);
        QCOMPARE(clock.uptime() - start, 89.0);
    }

    // A cancel on the sleeper's thread ends the sleep there and then, with either clock: no
    // event loop has to run, and the timer is gone.
    void sleepEndsAtOnceOnCancel_data() { clocks(); }
    void sleepEndsAtOnceOnCancel() {
        QFETCH(bool, manual);
        const auto manualClock = std::make_shared<ManualClock>();
        // With the real clock the manualClock calls below act on an unused ManualClock and do
        // nothing for the task.
        const std::shared_ptr<Clock> clock = manual ? manualClock : Clock::system();
        CancelToken token;
        bool threw = false;
        auto task = [](std::shared_ptr<Clock> c, CancelToken t, bool& flag) -> QCoro::Task<void> {
            try {
                co_await c->sleep(30, t);
            } catch (const Cancelled&) {
                flag = true;
            }
        }(clock, token, threw);
        // One second of virtual time is far short of the 30-second sleep, so it must not end it.
        manualClock->advance(1);
        QVERIFY(!threw);
        token.cancel();
        QVERIFY(threw);
        // isReady shows the coroutine ran to its end, catch block included, inside cancel().
        QVERIFY(task.isReady());
        QCOMPARE(manualClock->pendingTimers(), 0);
        // Nothing is left to resume it a second time.
        QCoreApplication::sendPostedEvents();
        manualClock->advance(60);
    }

    // The owner's destructor cancels its token: the sleeping frame ends inside that destructor,
    // its locals destroyed, although no event loop ever runs afterwards.
    void cancelledSleepEndsWithItsOwner_data() { clocks(); }
    void cancelledSleepEndsWithItsOwner() {
        QFETCH(bool, manual);
        const std::shared_ptr<Clock> clock = manual ? std::make_shared<ManualClock>() : Clock::system();
        // The destructor cancels the token, so deleting the owner is what cancels the coroutine's
        // sleep.
        struct Owner : QObject {
            CancelToken token;
            ~Owner() override { token.cancel(); }
        };
        struct Local {
            bool& gone;
            ~Local() { gone = true; }
        };
        auto* owner = new Owner;
        bool localsGone = false;
        bool touchedOwner = false;
        // The coroutine watches the owner through a QPointer, which reads null once the owner is
        // deleted, and holds its own copy of the token.
        [](QPointer<Owner> self, std::shared_ptr<Clock> c, CancelToken token, bool& gone,
           bool& touched) -> QCoro::Task<void> {
            const Local local{gone};
            while (self && !token.isCancelled()) {
                try {
                    co_await c->sleep(3600, token);
                } catch (const Cancelled&) {
                    co_return;
                }
                touched = true;
            }
        }(owner, clock, owner->token, localsGone, touchedOwner);
        // Before the delete the coroutine is suspended in its first hour-long sleep, with local
        // still alive.
        QVERIFY(!localsGone);
        delete owner;
        QVERIFY(localsGone);
        // The sleep never returned normally, so the line after it never ran.
        QVERIFY(!touchedOwner);
    }

    // A cancel from another thread never resumes the sleeper there: it resumes on the thread
    // that sleeps, once that thread handles its events.
    void cancelFromAnotherThreadResumesOnTheSleepersThread_data() { clocks(); }
    void cancelFromAnotherThreadResumesOnTheSleepersThread() {
        QFETCH(bool, manual);
        const auto manualClock = std::make_shared<ManualClock>();
        const std::shared_ptr<Clock> clock = manual ? manualClock : Clock::system();
        CancelToken token;
        QThread* resumedOn = nullptr;
        auto task = [](std::shared_ptr<Clock> c, CancelToken t, QThread*& where) -> QCoro::Task<void> {
            try {
                co_await c->sleep(30, t);
            } catch (const Cancelled&) {
                where = QThread::currentThread();
            }
        }(clock, token, resumedOn);
        // The other thread is joined before the checks, so its cancel has surely happened; the
        // task still waits until this thread delivers its posted events.
        std::thread([token] { token.cancel(); }).join();
        QVERIFY(!task.isReady());
        // Delivering this thread's posted events is what resumes the coroutine after the foreign
        // cancel.
        QCoreApplication::sendPostedEvents();
        QVERIFY(task.isReady());
        QCOMPARE(resumedOn, QThread::currentThread());
        QCOMPARE(manualClock->pendingTimers(), 0);
    }

    void realClockSleeps() {
        auto clock = Clock::system();
        const double start = clock->uptime();
        // waitFor blocks until the sleep ends; the check allows 5 ms less than the 50 ms asked
        // for.
        tavori::waitFor(clock->sleep(0.05));
        QVERIFY(clock->uptime() - start >= 0.045);
        QVERIFY(clock->wallNow() > 1.7e9);
    }

    // Real-clock timers stop when they are unscheduled, from outside or from their own call.
    void realClockTimersStopWhenUnscheduled_data() {
        QTest::addColumn<bool>("fromItsOwnCall");
        QTest::newRow("from outside") << false;
        QTest::newRow("from its own call") << true;
    }
    void realClockTimersStopWhenUnscheduled() {
        QFETCH(bool, fromItsOwnCall);
        auto clock = Clock::system();
        int calls = 0;
        Scheduler::TimerId id = 0;
        // id is captured by reference and assigned once schedule returns, before the first 10 ms
        // tick, so the callback reads the real id when it unschedules itself.
        id = clock->schedule(0.01, true, [&] {
            ++calls;
            if (fromItsOwnCall)
                clock->unschedule(id);
        });
        // Waits up to 10 seconds of real time for the first tick.
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 10000));
        if (!fromItsOwnCall)
            clock->unschedule(id);
        // Records the count, then lets 150 ms pass, many 10 ms periods, and requires no further
        // call.
        const int seen = calls;
        QTest::qWait(150);
        QCOMPARE(calls, seen);

        // A one-shot timer unscheduled before it is due never runs.
        bool ran = false;
        // The 20 ms timer is unscheduled before the event loop ever runs, and 100 ms later it
        // still has not run.
        clock->unschedule(clock->schedule(0.02, false, [&] { ran = true; }));
        QTest::qWait(100);
        QVERIFY(!ran);
    }

    void isCancellationKnowsBothForms() {
        // Only an exception_ptr holding Cancelled counts; another exception or a null pointer does
        // not.
        QVERIFY(isCancellation(std::make_exception_ptr(Cancelled{})));
        QVERIFY(!isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
        QVERIFY(!isCancellation({}));
    }
    void tokenOutlivesSleepsThatUsedIt() {
        // Each sleep holds a copy of the token; finishing them must leave the caller's token whole.
        ManualClock clock;
        CancelToken token;
        bool called = false;
        auto registration = token.onCancel([&called] { called = true; });
        // Fifty sleeps each finish by advancing one second; afterwards the caller's token, its
        // registration and its callback must still work.
        for (int i = 0; i < 50; ++i) {
            auto task = clock.sleep(1, token);
            clock.advance(1);
        }
        token.cancel();
        QVERIFY(called);
        QVERIFY(token.isCancelled());
    }
};

QTEST_GUILESS_MAIN(TimeAndCancelTest)
#include "tst_timeandcancel.moc"
