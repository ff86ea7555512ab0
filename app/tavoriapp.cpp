/*
 * Turns the launch arguments into options and builds the store right away. Test mode uses the
 * named test suite, wiped first when asked, with in-memory credentials; otherwise the standard
 * suite and the keychain are used. The coordinator is created on first request.
 */
#include "app/tavoriapp.h"

#include "app/monitorcoordinator.h"
#include "core/buildsettings.h"
#include "core/credentialstore.h"
#include "core/monitorstore.h"

namespace tavori {

LaunchOptions LaunchOptions::fromArguments(const QStringList& arguments) {
    LaunchOptions options;
    // Checked first, so a reset flag alone implies test mode, even without "--uitest".
    if (arguments.contains(QStringLiteral("--uitest-reset"))) {
        options.testMode = true;
        options.resetTestSuite = true;
    } else if (arguments.contains(QStringLiteral("--uitest"))) {
        options.testMode = true;
    }
    return options;
}

QString TavoriApp::testSuiteName() {
    return build::appID() + QStringLiteral(".uitests");
}

SettingsStore TavoriApp::librarySuite(const LaunchOptions& options) {
    return options.testMode ? SettingsStore::suite(testSuiteName()) : SettingsStore::standard();
}

TavoriApp::TavoriApp(const QStringList& arguments) : options_(LaunchOptions::fromArguments(arguments)) {
    if (options_.testMode) {
        SettingsStore suite = librarySuite(options_);
        // Wiped before the store is built on it, so the store starts from an empty suite.
        if (options_.resetTestSuite)
            suite.wipe();
        store_ = std::make_unique<MonitorStore>(suite, std::make_shared<MemoryCredentialStore>(), false);
    } else {
        store_ = std::make_unique<MonitorStore>(
            librarySuite(options_), std::make_shared<KeychainCredentialStore>(build::keychainService()),
            true);
    }
}

TavoriApp::~TavoriApp() = default;

MonitorCoordinator& TavoriApp::coordinator() {
    // Built lazily; hasCoordinator reports it without creating one.
    if (!coordinator_)
        coordinator_ = std::make_unique<MonitorCoordinator>();
    return *coordinator_;
}

} // namespace tavori
