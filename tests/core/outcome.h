#pragma once

#include "core/monitorerror.h"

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
