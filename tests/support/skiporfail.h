#pragma once

#include <QTest>
#include <QtGlobal>

// A test that lacks something on this machine skips itself, except in CI, where the
// machine is meant to have everything and a skip would hide a missing install step.
#define TAVORI_SKIP_OR_FAIL(message)                                                                         \
    do {                                                                                                     \
        if (qEnvironmentVariable("CI") == QLatin1String("true"))                                             \
            QFAIL(message);                                                                                  \
        QSKIP(message);                                                                                      \
    } while (false)
