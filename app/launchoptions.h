#pragma once

#include <QStringList>

namespace tavori {

// What the launch arguments ask for; each is compared as a whole argument.
struct LaunchOptions {
    bool testMode = false;
    bool resetTestSuite = false;

    static LaunchOptions fromArguments(const QStringList& arguments);
    friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

} // namespace tavori
