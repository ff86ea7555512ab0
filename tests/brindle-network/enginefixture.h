#pragma once

#include "runsync.h"

#include <brindle/network/connectiondirectory.h>
#include <brindle/network/networkerror.h>
#include <brindle/network/tunneldriver.h>

#include "platform/clock.h"
#include "platform/urlerror.h"
#include <httpserver.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <deque>
#include <variant>

namespace testing {

using brindle::network::TCConfiguration;

// One scripted outcome: a value, or an error to throw.
template <typename T>
using Scripted = std::variant<T, std::exception_ptr>;

// Stands in for the tunnel until the real driver is wired in: each start takes the next
// scripted outcome (the last one repeats) and records the configuration it was given.
class ScriptedTunnel final : public brindle::network::TunnelDriver {
public:
    std::deque<Scripted<QUrl>> outcomes;
    QList<TCConfiguration> starts;
    int stops = 0;

    QCoro::Task<QUrl> start(TCConfiguration configuration, tavori::CancelToken token) override {
        starts.append(configuration);
        token.throwIfCancelled();
        const Scripted<QUrl> outcome = outcomes.size() > 1 ? take() : outcomes.front();
        if (auto* error = std::get_if<std::exception_ptr>(&outcome))
            std::rethrow_exception(*error);
        co_return std::get<QUrl>(outcome);
    }
    QCoro::Task<void> stop() override {
        ++stops;
        co_return;
    }

private:
    Scripted<QUrl> take() {
        Scripted<QUrl> outcome = outcomes.front();
        outcomes.pop_front();
        return outcome;
    }
};

class ScriptedDirectory final : public brindle::network::ConnectionDirectory {
public:
    std::optional<TCConfiguration> cachedConfiguration;
    std::exception_ptr cachedError;
    Scripted<TCConfiguration> refreshed = TCConfiguration(QStringLiteral("x"), 1, QStringLiteral("tcfresh"));
    int cachedCalls = 0;
    int refreshCalls = 0;

    QCoro::Task<std::optional<TCConfiguration>> cached(QUuid) override {
        ++cachedCalls;
        if (cachedError)
            std::rethrow_exception(cachedError);
        co_return std::optional<TCConfiguration>(cachedConfiguration); // a copy: co_return moves a member
    }
    QCoro::Task<TCConfiguration> refresh(QUuid, tavori::CancelToken token) override {
        ++refreshCalls;
        token.throwIfCancelled();
        if (auto* error = std::get_if<std::exception_ptr>(&refreshed))
            std::rethrow_exception(*error);
        co_return TCConfiguration(std::get<TCConfiguration>(refreshed)); // a copy, as above
    }
};

inline std::exception_ptr refused() {
    return std::make_exception_ptr(tavori::UrlError(tavori::UrlError::Code::cannotConnectToHost));
}

// Lets real loopback I/O settle, then moves virtual time on in small steps while something
// waits on the clock, until `done` holds.
template <typename F>
bool drive(tavori::ManualClock& clock, F done, double maximumVirtual = 600) {
    QElapsedTimer real;
    real.start();
    double advanced = 0;
    while (!done()) {
        QDeadlineTimer quiet(25);
        while (!done() && !quiet.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        if (done())
            break;
        if (clock.pendingTimers() > 0 && advanced < maximumVirtual) {
            clock.advance(0.05);
            advanced += 0.05;
        }
        if (real.elapsed() > 20000)
            return false;
    }
    return true;
}

// Delivers what is ready without moving virtual time.
inline void settle(int milliseconds = 30) {
    QDeadlineTimer quiet(milliseconds);
    while (!quiet.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

} // namespace testing
