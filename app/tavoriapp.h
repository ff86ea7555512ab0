#pragma once

#include "app/launchoptions.h"

#include "platform/clock.h"
#include "platform/settingsstore.h"

#include <QStringList>

#include <memory>

namespace tavori {

class MonitorCoordinator;
class MonitorStore;

// The process's application object: picks the library's settings suite and credential store
// from the launch arguments, creates the store at once and the coordinator on first use, and
// keeps both for the life of the process.
class TavoriApp {
public:
    explicit TavoriApp(const QStringList& arguments);
    ~TavoriApp();

    static QString testSuiteName();
    // The settings suite that holds the library: the test suite in test mode, else the standard one.
    static SettingsStore librarySuite(const LaunchOptions& options);

    const LaunchOptions& options() const { return options_; }
    MonitorStore& store() { return *store_; }
    // Created the first time it is asked for, when the root view is first built.
    MonitorCoordinator& coordinator();
    bool hasCoordinator() const { return coordinator_ != nullptr; }

private:
    LaunchOptions options_;
    std::unique_ptr<MonitorStore> store_;
    std::unique_ptr<MonitorCoordinator> coordinator_;
};

} // namespace tavori
