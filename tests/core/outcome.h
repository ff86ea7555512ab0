#pragma once

#include "core/monitorerror.h"
#include "platform/waitfor.h"

#include <QCoro/QCoroTask>

#include <QString>

// The error text of `f`, or "OK" when it does not throw.
template <typename F>
QString outcome(F&& f) {
    try {
        f();
        return QStringLiteral("OK");
    } catch (const tavori::MonitorError& e) {
        return e.errorDescription();
    }
}

// The error text of an awaited task, whatever it throws, or "OK".
inline QString taskOutcome(QCoro::Task<void> task) {
    try {
        tavori::waitFor(std::move(task));
        return QStringLiteral("OK");
    } catch (...) {
        return tavori::localizedDescription(std::current_exception());
    }
}
