#pragma once

#include "platform/waitfor.h"
#include "screenfixture.h"

#include "app/monitorsettingsmodel.h"
#include "app/platformloginmodel.h"
#include "app/serverlistmodel.h"

#include "platform/settingsstore.h"

#include <brindle/network/keychainstore.h>

#include <platformsimulator.h>
#include <skiporfail.h>
#include <testcertificates.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

// The keyring tests need the session's Secret Service (scripts/with-session starts one).
#define REQUIRE_KEYRING()                                                                                    \
    do {                                                                                                     \
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))                                         \
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");   \
    } while (false)

namespace tavori::testing {

// Every settings key these screens write, wiped before and after each test.
inline const QStringList settingsKeys = {
    "network.enabled",         "network.serverID",        "network.apiPort",     "network.rtspPort",
    "network.wanAPI",          "network.wanRTSP",         "network.platformURL", "network.platformAccount",
    "network.selectedService", "monitor.keepScreenAwake",
};

inline void wipeSettings() {
    SettingsStore defaults = SettingsStore::standard();
    for (const QString& key : settingsKeys)
        defaults.remove(key);
}

inline void screenshot(QQuickWindow* window, const QString& name) {
    const QString folder = qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath());
    window->grabWindow().save(folder + "/" + name + ".png");
}

// The application's screens in test mode (no NAS simulator: the servers are records only),
// on the settings tab.
class SettingsFixture : public ScreenFixture {
public:
    bool openSettings() {
        if (!open({"tavori", "--uitest-reset"}))
            return false;
        root->setTab(2);
        return true;
    }

    // Scrolls the page that holds the item until the item is in view, as a user would.
    void reveal(const QString& name) {
        QTest::qWait(30);
        QQuickItem* target = item(name);
        if (!target)
            return;
        for (QQuickItem* i = target->parentItem(); i; i = i->parentItem()) {
            if (!i->inherits("QQuickFlickable"))
                continue;
            auto* content = i->property("contentItem").value<QQuickItem*>();
            const double top = target->mapToItem(content, QPointF(0, 0)).y();
            const double height = i->height();
            const double y = i->property("contentY").toDouble();
            if (top < y || top + target->height() > y + height) {
                const double most = std::max(0.0, i->property("contentHeight").toDouble() - height);
                i->setProperty("contentY", std::clamp(top - height / 3, 0.0, most));
            }
            return;
        }
    }
    bool click(const QString& name) {
        reveal(name);
        return ScreenFixture::click(name);
    }
    bool type(const QString& name, const QString& text) {
        reveal(name);
        return ScreenFixture::type(name, text);
    }

    // Opens the sign-in screen from the settings tab.
    bool openLogin() {
        if (!click("settings.platformLogin"))
            return false;
        return QTest::qWaitFor([&] { return item("platform.address") != nullptr; }, 5000) && login();
    }
    // Types the address and the account, and the password when one is given.
    bool fillSignIn(const QString& address, const QString& account, const QString& password = {}) {
        return type("platform.address", address) && type("platform.account", account) &&
               (password.isEmpty() || type("platform.password", password));
    }
    // Presses the button and waits for the end of the task it started.
    bool signIn() { return pressAndWait("platform.signIn", &PlatformLoginModel::signInFinished); }
    bool signOut() { return pressAndWait("platform.signOut", &PlatformLoginModel::signOutFinished); }

    MonitorSettingsModel& settings() { return *root->settings(); }
    PlatformLoginModel* login() { return root->settings()->platformLogin(); }

    MonitorServer saveServer(const QString& name, const std::optional<QString>& password,
                             const QString& api = QStringLiteral("http://127.0.0.1:9")) {
        MonitorServer server{QUuid::createUuid(), name, api, QStringLiteral("rtsp://127.0.0.1:9"),
                             QStringLiteral("admin")};
        tavori::waitFor(app->store().upsertServer(server, password));
        return server;
    }

    // The NAS simulator (no cameras) as the go2rtc server of the editor, then the settings tab.
    bool openSettingsWithNas(const QStringList& arguments) {
        QString error;
        if (!sim.start(QStringList{"--no-rtsp"} + arguments, &error)) {
            qWarning("nas-sim: %s", qPrintable(error));
            return false;
        }
        return openSettings();
    }

    // Opens the server editor from the settings tab: a saved server's, or a new one.
    bool openServerEditor(const std::optional<MonitorServer>& server) {
        if (!click("settings.servers"))
            return false;
        const QString opener = server ? "server.row." + serverKey(*server) : QStringLiteral("servers.add");
        if (!QTest::qWaitFor([&] { return item(opener) != nullptr; }, 5000) || !click(opener))
            return false;
        return QTest::qWaitFor([&] { return item("server.test") != nullptr; }, 5000);
    }
    ServerEditorModel* editor() {
        return settings().serverList() ? settings().serverList()->editor() : nullptr;
    }
    // Presses "测试连接" and waits for the end of the test.
    bool testConnection() {
        QSignalSpy spy(editor(), &ServerEditorModel::testFinished);
        return click("server.test") && (spy.count() > 0 || spy.wait(20000));
    }
    // The go2rtc "api" requests the NAS received (the catalog loop's are left out).
    QJsonArray apiRequests() {
        QJsonArray found;
        for (const QJsonValue& request : sim.requests())
            if (request.toObject().value("path").toString().endsWith(QLatin1String("/api")))
                found.append(request);
        return found;
    }
    // What a request's Basic credentials say ("user:password"), or "-" when it had none.
    static QString credentials(const QJsonValue& request) {
        const auto header = nassim::NasSimProcess::loggedHeader(request.toObject(), "Authorization");
        if (!header)
            return QStringLiteral("-");
        return QString::fromUtf8(QByteArray::fromBase64(header->mid(6).toLatin1()));
    }

private:
    bool pressAndWait(const QString& name, void (PlatformLoginModel::*finished)()) {
        QSignalSpy spy(login(), finished);
        if (!click(name))
            return false;
        return spy.count() > 0 || spy.wait(15000);
    }
};

// The platform simulator over TLS with its own throw-away authority, trusted by the platform
// clients that the application makes.
class PlatformFixture {
public:
    static inline const QString homeID = QStringLiteral("6B29FC40-CA47-1067-B31D-00DD010662DA");
    static inline const QString officeID = QStringLiteral("0F3D7C2E-5B1A-4E8F-9C6D-2A4B8E1F7D35");

    bool start() {
        certificates = platformsim::TestCertificates::create(folder.path());
        if (!certificates.isValid())
            return false;
        platform.addAccount(QStringLiteral(" alice "), QStringLiteral("secret"));
        platform.addAccount(QStringLiteral("bob"), QStringLiteral("hunter2"));
        platform.addService({{"id", homeID}, {"name", "家里 NAS"}, {"available", true}, {"revision", 3}});
        platform.addService(
            {{"id", officeID}, {"name", "办公室 NAS"}, {"available", false}, {"revision", 1}});
        platform.server().useTls({certificates.leaf}, certificates.key);
        if (!platform.server().listen(QHostAddress::LocalHost))
            return false;
        HttpSessionOptions options;
        options.caCertificates = {certificates.ca};
        MonitorNetwork::shared().setPlatformSessionOptions(options);
        return true;
    }
    ~PlatformFixture() { MonitorNetwork::shared().setPlatformSessionOptions({}); }

    QString base() { return QStringLiteral("https://127.0.0.1:%1").arg(platform.server().port()); }
    int requests(const QByteArray& path) {
        int count = 0;
        for (const platformsim::Request& request : platform.server().requests())
            count += request.path == path;
        return count;
    }

    QTemporaryDir folder;
    platformsim::TestCertificates certificates;
    platformsim::PlatformSimulator platform;
};

} // namespace tavori::testing
