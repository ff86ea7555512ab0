// The settings tab, the licence page and the platform sign-in screen on the real QML, against
// the platform simulator over real TLS and the session's keyring.
#include "platform/waitfor.h"
#include "screensaverservice.h"
#include "settingsfixture.h"

#include "refusingfolder.h"
#include "runsync.h"

#include "playback/playbackenvironment.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickStyle>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>

using namespace tavori;
using namespace tavori::testing;
using ::testing::runSync;

namespace {

// A screen saver on the test's own session bus, to see what the keep-awake switch asks of it.

QString stored(const QString& key) {
    // Reads a setting through the process's own settings store and returns "<absent>" when the
    // store gives no string. This keeps an unset key apart from an empty one: picking the picker's
    // first entry stores an empty string, so it compares as QString() and not as "<absent>".
    return SettingsStore::standard().string(key).value_or(QStringLiteral("<absent>"));
}

// Opens a keychain store under the platform's namespace and blocks on the asynchronous load
// through runSync. An empty optional means nothing is kept under the key. Keys in these tests join
// the platform address, the account and a suffix with "|", for example base +
// "|<account>|session".
std::optional<QByteArray> keychainItem(const QString& key) {
    auto store = brindle::network::KeychainStore::create(MonitorNetwork::platformNamespace());
    return runSync(store->load(key));
}

// Writes into the same keychain namespace the app uses, blocking until the save completes. Note
// the argument order: the value comes first and the key second. The sign-in test uses it to plant
// a tunnel configuration, so that sign-out can be seen removing it.
void saveKeychainItem(const QString& key, const QByteArray& value) {
    auto store = brindle::network::KeychainStore::create(MonitorNetwork::platformNamespace());
    runSync(store->save(value, key));
}

// A Boolean setting as "true", "false" or "<absent>".
QString flag(const QString& key) {
    // Checks contains() first, because boolean() on a missing key could not be told apart from a
    // stored false. The result is text, so comparisons against "false" also fail when the key was
    // never written.
    SettingsStore defaults = SettingsStore::standard();
    if (!defaults.contains(key))
        return QStringLiteral("<absent>");
    return defaults.boolean(key) ? QStringLiteral("true") : QStringLiteral("false");
}

// A file that cannot be opened gives an empty string, not a test failure. The licence checks then
// fail on their startsWith and contains assertions, which name the missing text.
QString readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The TAVORI_SOURCE_DIR environment variable overrides the source path compiled into the test, so
// the bundled resource files can be found from another checkout.
QString sourceFile(const QString& relative) {
    return qEnvironmentVariable("TAVORI_SOURCE_DIR", QStringLiteral(TAVORI_TEST_SOURCE_DIR)) + "/" + relative;
}

// A setting as the file on disk holds it, "<absent>" when it holds none: read by a settings
// object of its own, since those of one process share what they hold.
QString onDisk(const QString& key) {
    // The copy lives in a temporary folder that is removed when this function returns. If the
    // settings file does not exist yet, the copy fails and the QSettings opened on the missing
    // copy holds no keys, so every key reads "<absent>". QSettings renders booleans as "true" or
    // "false", the same text inMemory produces.
    QTemporaryDir folder;
    const QString copy = folder.filePath(QStringLiteral("copy.conf"));
    QFile::copy(SettingsStore::standard().fileName(), copy);
    const QSettings file(copy, QSettings::IniFormat);
    return file.contains(key) ? file.value(key).toString() : QStringLiteral("<absent>");
}

// A setting as this process holds it, in the same terms.
QString inMemory(const QString& key) {
    // Tries a string value first and only then falls back to the boolean, so string and boolean
    // keys both compare directly against onDisk. For example, a stored true reads "true" from both
    // functions. Equal results show that the process holds nothing the file does not.
    const SettingsStore defaults = SettingsStore::standard();
    if (!defaults.contains(key))
        return QStringLiteral("<absent>");
    return defaults.string(key).value_or(defaults.boolean(key) ? QStringLiteral("true")
                                                               : QStringLiteral("false"));
}

// "<hidden>" stands for a control that is not on the screen at all. It is distinct from any
// property text, so a vanished control can never compare equal to a shown value.
QString shownProperty(SettingsFixture& f, const QString& name, const char* property) {
    QQuickItem* item = f.item(name);
    return item ? item->property(property).toString() : QStringLiteral("<hidden>");
}

// One user action that writes one setting, and how its screen shows the setting.
struct SettingWrite {
    // Row label for the data-driven test, and the key refusedSettingWrites uses to find this
    // entry. Names must be unique, because the lookup takes the first match.
    const char* name;
    // The settings key the action writes. onDisk and inMemory compare it before and after, and
    // "{saved server}" in storedAfter is expanded against it.
    const char* key;
    bool onLogin;  // on the sign-in screen, else on the settings tab or the root view
    bool signedIn; // signed in to the platform before the write
    // Values written before the screen opens. A Bool variant goes through setBool and anything
    // else through setString, so each preset key must be given in the type the screen reads.
    QList<QPair<QString, QVariant>> preset;
    // Performs the user action and returns false when the fixture could not perform it. The return
    // value is checked with QVERIFY both while writes are refused and after they are allowed
    // again.
    std::function<bool(SettingsFixture&)> act;
    // Reads how the screen currently renders the setting, as text. It is compared with its own
    // earlier value after a refused write, and with shownAfter after a successful one.
    std::function<QString(SettingsFixture&)> shown;
    QString shownAfter;  // once the write lands
    QString storedAfter; // on disk once the write lands
    QString noticeAfter; // the sign-in screen's notice once it lands; null: the one before
};

// Builds the table of user actions shared by refusedSettingWrites_data and refusedSettingWrites.
// The three small factories below return closures that capture the control's name by value; the
// name is a string literal, so the pointer stays valid for the whole run.
const QList<SettingWrite>& settingWrites() {
    // Returns an action that types the given text into a field. The fixture's type() result
    // becomes the action's success flag.
    const auto typed = [](const char* field, const char* text) {
        return [=](SettingsFixture& f) { return f.type(field, text); };
    };
    // Returns a reader of a field's current text, used where the setting is shown in an editable
    // field.
    const auto fieldText = [](const char* field) {
        return [=](SettingsFixture& f) { return f.text(field); };
    };
    // Returns a reader of a switch's "checked" property, rendered as "true" or "false", or
    // "<hidden>" when the switch is gone.
    const auto switchState = [](const char* name) {
        return [=](SettingsFixture& f) { return shownProperty(f, name, "checked"); };
    };
    // The default server's identifier in the same form the picker stores: no braces, upper case.
    // It is evaluated on every call but only read when the static list below is first built.
    const QString seeded = MonitorStore::defaultServerID().toString(QUuid::WithoutBraces).toUpper();
    // Built once, on the first call. Every later call, from the data function and from each test
    // row, returns this same list, so the names listed in the data function always match what the
    // test looks up.
    static const QList<SettingWrite> writes = {
        {"keep-awake switch",
         "monitor.keepScreenAwake",
         false,
         false,
         {},
         [](SettingsFixture& f) { return f.click("settings.keepScreenAwake"); },
         switchState("settings.keepScreenAwake"),
         "false",
         "false"},
        {"platform address",
         "network.platformURL",
         true,
         false,
         {{"network.platformURL", "https://before.example"}},
         typed("platform.address", "https://after.example"),
         fieldText("platform.address"),
         "https://after.example",
         "https://after.example"},
        {"platform account",
         "network.platformAccount",
         true,
         false,
         {{"network.platformAccount", "before"}},
         typed("platform.account", "after"),
         fieldText("platform.account"),
         "after",
         "after"},
        {"API port",
         "network.apiPort",
         true,
         false,
         {},
         typed("platform.apiPort", "2000"),
         fieldText("platform.apiPort"),
         "2000",
         "2000"},
        {"RTSP port",
         "network.rtspPort",
         true,
         false,
         {},
         typed("platform.rtspPort", "20000"),
         fieldText("platform.rtspPort"),
         "20000",
         "20000"},
        {"public API address",
         "network.wanAPI",
         true,
         false,
         {{"network.wanAPI", "http://before:1"}},
         typed("platform.wanAPI", "http://after:1"),
         fieldText("platform.wanAPI"),
         "http://after:1",
         "http://after:1"},
        {"public RTSP address",
         "network.wanRTSP",
         true,
         false,
         {{"network.wanRTSP", "rtsp://before:1"}},
         typed("platform.wanRTSP", "rtsp://after:1"),
         fieldText("platform.wanRTSP"),
         "rtsp://after:1",
         "rtsp://after:1"},
        {"NAS picker",
         "network.serverID",
         true,
         false,
         {},
         [](SettingsFixture& f) {
             // Index 0 of the picker is the "请选择" placeholder, so choice 1 is the first saved
             // server. The wait of up to 5000 ms covers the popup opening. The && chain stops at
             // the first step that fails and reports false.
             return f.click("platform.server") &&
                    QTest::qWaitFor([&] { return f.item("platform.serverChoice.1") != nullptr; }, 5000) &&
                    f.click("platform.serverChoice.1");
         },
         [](SettingsFixture& f) { return shownProperty(f, "platform.server", "currentText"); },
         "客厅 NAS",
         "{saved server}"},
        {"remote-access switch",
         "network.enabled",
         true,
         false,
         {},
         [](SettingsFixture& f) { return f.click("platform.enabled"); },
         switchState("platform.enabled"),
         "true",
         "true"},
        {"service choice",
         "network.selectedService",
         true,
         true,
         {},
         [](SettingsFixture& f) { return f.click("platform.service." + PlatformFixture::homeID); },
         [](SettingsFixture& f) {
             // QString::number on a bool gives "1" or "0", so this shows whether the check mark of
             // the chosen service exists. shownAfter "1" means the home service ended up marked.
             return QString::number(f.item("platform.check." + PlatformFixture::homeID) != nullptr);
         },
         "1",
         PlatformFixture::homeID},
        {"sign-out turning remote access off",
         "network.enabled",
         true,
         true,
         {{"network.enabled", true}},
         [](SettingsFixture& f) { return f.signOut(); },
         switchState("platform.enabled"),
         "false",
         "false",
         QStringLiteral("已退出平台账号。")},
        {"seeded server's API port",
         "network.apiPort",
         false,
         false,
         {{"network.serverID", seeded}, {"network.apiPort", "1984"}},
         [](SettingsFixture& f) {
             // No control is touched here: the write is made by the root view itself when it
             // appears with the default server seeded and port 1984 stored. The row expects 1987
             // to be shown and stored once writes are allowed.
             f.root->appear();
             return true;
         },
         [](SettingsFixture&) { return stored("network.apiPort"); },
         "1987",
         "1987"},
    };
    return writes;
}

} // namespace

// Each slot drives the real QML through SettingsFixture. Tests that talk to the platform also
// start a PlatformFixture simulator, and tests using the keyring skip through REQUIRE_KEYRING
// where none is available. Data-driven slots take their rows from the matching _data slot.
class TestSettingsScreens : public QObject {
    Q_OBJECT

    // Seconds the NAS holds an answer, long enough to look at the screen while a test runs.
    static constexpr double heldAnswer = 8;

private slots:
    // Runs before every test function and before every data row, so each one starts with no stored
    // settings.
    void init() { wipeSettings(); }
    // Wiping again afterwards keeps one row's writes out of the next test, even when a row fails
    // partway through.
    void cleanup() { wipeSettings(); }

    // Only string values are taken. A numeric version falls back to "1.0.0" and a numeric build to
    // "2": for example {"version": 3, "build": "9"} gives "1.0.0 · Build 9".
    void versionText_data() {
        QTest::addColumn<QVariantMap>("info");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both given") << QVariantMap{{"version", "2.3.1"}, {"build", "417"}}
                                    << QStringLiteral("2.3.1 · Build 417");
        QTest::newRow("both missing") << QVariantMap{} << QStringLiteral("1.0.0 · Build 2");
        QTest::newRow("build missing") << QVariantMap{{"version", "0.1"}} << QStringLiteral("0.1 · Build 2");
        QTest::newRow("version a number")
            << QVariantMap{{"version", 3}, {"build", "9"}} << QStringLiteral("1.0.0 · Build 9");
        QTest::newRow("build a number")
            << QVariantMap{{"version", "4.0"}, {"build", 12}} << QStringLiteral("4.0 · Build 2");
    }
    // Calls the static formatter directly, with no QML involved, so the fallback rules are checked
    // apart from the settings screen.
    void versionText() {
        QFETCH(QVariantMap, info);
        QFETCH(QString, expected);
        QCOMPARE(MonitorSettingsModel::versionText(info), expected);
    }

    // Each name picks what is written at that position: "missing" writes nothing, and "latin1"
    // writes bytes that are not valid UTF-8. The rows show that such a file is dropped whole
    // rather than decoded lossily, and that the "\n\n" separator only stands between texts that
    // were read.
    void licenceText_data() {
        QTest::addColumn<QStringList>("files"); // "notices", "lgpl", "missing" or "latin1"
        QTest::addColumn<QString>("expected");
        QTest::newRow("both") << QStringList{"notices", "lgpl"} << QStringLiteral("通知 ©\n\nLGPL text");
        QTest::newRow("first missing") << QStringList{"missing", "lgpl"} << QStringLiteral("LGPL text");
        QTest::newRow("second missing") << QStringList{"notices", "missing"} << QStringLiteral("通知 ©");
        QTest::newRow("both missing") << QStringList{"missing", "missing"} << QString();
        QTest::newRow("first not UTF-8") << QStringList{"latin1", "lgpl"} << QStringLiteral("LGPL text");
    }
    // Builds the paths in a temporary folder, which removes them when the row ends, then compares
    // the joined text that licenceText produces.
    void licenceText() {
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        // "caf\xe9 \xa9" is Latin-1 text. The 0xE9 byte is followed by a space, which cannot
        // continue a UTF-8 sequence, so the file is not valid UTF-8.
        const QHash<QString, QByteArray> contents = {{"notices", QStringLiteral("通知 ©").toUtf8()},
                                                     {"lgpl", "LGPL text"},
                                                     {"latin1", "caf\xe9 \xa9"}};
        QStringList paths;
        for (const QString& name : files) {
            // The position index is appended to the name, so two entries with the same name, such
            // as "missing0" and "missing1", get distinct paths.
            const QString path = dir.filePath(name + QString::number(paths.size()));
            // Names without contents are never created, which leaves a path to a file that does
            // not exist.
            if (contents.contains(name)) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(contents[name]);
            }
            paths.append(path);
        }
        QCOMPARE(MonitorSettingsModel::licenceText(paths), expected);
    }

    // Checks the saved-server count row and the version row, then opens the server sheet from the
    // settings tab. The screenshots are taken at the points where the tab looks its fullest.
    void settingsRowsAndServerSheet() {
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QTRY_VERIFY(f.item("settings.savedServers"));
        QCOMPARE(f.text("settings.savedServers"), QStringLiteral("0 个"));
        const QVariantMap info = MonitorSettingsModel::applicationInfo();
        // applicationInfo must report a non-empty version, otherwise the startsWith check below
        // would pass on any text beginning with " · Build ".
        QVERIFY(!info.value("version").toString().isEmpty());
        QCOMPARE(f.text("settings.version"), MonitorSettingsModel::versionText(info));
        QVERIFY(f.text("settings.version").startsWith(info.value("version").toString() + " · Build "));

        f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"));
        const MonitorServer study = f.saveServer(QStringLiteral("书房 NAS"), QStringLiteral("pw"));
        QTRY_COMPARE(f.text("settings.savedServers"), QStringLiteral("2 个"));
        // The short wait lets the count change render before the screenshot is taken.
        QTest::qWait(100);
        screenshot(f.window, "settings-tab");
        // Scrolls the licence row into view, so the second screenshot shows the about part of the
        // tab.
        f.reveal("settings.licence");
        QTest::qWait(100);
        screenshot(f.window, "settings-tab-about");

        // "管理服务器" opens the same server list as the wall's, on this tab only.
        QVERIFY(f.click("settings.servers"));
        QTRY_VERIFY(f.item("servers.done"));
        QTRY_VERIFY(f.item("server.row." + study.id.toString(QUuid::WithoutBraces).toUpper()));
        // The sheet belongs to the settings model: the wall's own flag stays false while the
        // settings sheet is open.
        QVERIFY(!f.wall().showingServers());
        QTest::qWait(100);
        screenshot(f.window, "settings-servers");
        QVERIFY(f.click("servers.done"));
        // Closing with "done" clears the settings model's flag. The sheet's button disappearing
        // and the entry row remaining show that the user is back on the tab.
        QTRY_VERIFY(!f.settings().showingServers());
        QTRY_VERIFY(!f.item("servers.done"));
        QVERIFY(f.item("settings.servers"));
    }

    // A server saved without a password makes the wall show its login hint. Setting the password
    // through the settings sheet must clear that hint, even though the server record itself is
    // unchanged.
    void passwordFromSettingsClearsTheWallsLoginHint() {
        SettingsFixture f;
        QVERIFY(f.openSettings());
        const MonitorServer server = f.saveServer(QStringLiteral("客厅 NAS"), std::nullopt);
        QTRY_VERIFY(f.wall().needsLogin());

        QVERIFY(f.click("settings.servers"));
        // QTRY_VERIFY retries the click until the row exists. The row key is the server's
        // identifier, upper case and without braces.
        QTRY_VERIFY(f.click("server.row." + server.id.toString(QUuid::WithoutBraces).toUpper()));
        QTRY_VERIFY(f.item("server.password"));
        QVERIFY(f.type("server.password", "pw"));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.password"));
        // The record did not change, only its password: the hint follows the save itself.
        QCOMPARE(tavori::waitFor(f.app->store().serverPassword(server.id)), QStringLiteral("pw"));
        QTRY_VERIFY(!f.wall().needsLogin());
        // Tab 0 is the wall. The connect prompt for the server is gone there too, not only the
        // model's flag.
        f.root->setTab(0);
        QTRY_VERIFY(!f.item("monitor.connectServer"));
    }

    // Reads the two bundled licence files from the source tree and expects the page to show them
    // joined by one blank line. The page text must be selectable with the mouse but read-only.
    void licencePage() {
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.click("settings.licence"));
        QTRY_VERIFY(f.item("licence.text"));
        const QString notices = readFile(sourceFile("views/resources/ThirdPartyNotices.txt"));
        const QString lgpl = readFile(sourceFile("views/resources/LGPL-3.0.txt"));
        // These checks make sure the right files were read from the source tree, so a wrong path
        // cannot pass as two empty strings joined.
        QVERIFY(notices.startsWith(QStringLiteral("Orvane 监控")));
        QVERIFY(lgpl.contains(QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE")));
        QCOMPARE(f.text("licence.text"), notices + "\n\n" + lgpl);
        QVERIFY(f.item("licence.text")->property("selectByMouse").toBool());
        QVERIFY(f.item("licence.text")->property("readOnly").toBool());
        QTest::qWait(100);
        screenshot(f.window, "settings-licence");
        QVERIFY(f.click("licence.back"));
        QTRY_VERIFY(!f.item("licence.text"));

        // One file gone: the other alone, without a separator; read again at each opening.
        f.settings().setLicenceFiles(
            {MonitorSettingsModel::bundledLicenceFiles()[0], "/nonexistent/LGPL-3.0.txt"});
        // The list set just above takes effect on this opening without a restart. The missing
        // second file leaves the notices alone, with no trailing "\n\n".
        QVERIFY(f.click("settings.licence"));
        QTRY_VERIFY(f.item("licence.text"));
        QCOMPARE(f.text("licence.text"), notices);
    }

    // What is typed in a password field shows as dots on the screen, even while it has the focus.
    void passwordFieldsHideWhatIsTyped_data() {
        // Each row names the password field of one screen. The test reaches that screen before
        // typing into it.
        QTest::addColumn<QString>("field");
        QTest::newRow("server editor") << "server.password";
        QTest::newRow("platform sign-in") << "platform.password";
    }
    // The server editor is reached through the server list's add button, and the platform password
    // through the sign-in screen.
    void passwordFieldsHideWhatIsTyped() {
        QFETCH(QString, field);
        SettingsFixture f;
        QVERIFY(f.openSettings());
        if (field == "server.password") {
            QVERIFY(f.click("settings.servers"));
            QTRY_VERIFY(f.item("servers.add"));
            QVERIFY(f.click("servers.add"));
        } else {
            QVERIFY(f.openLogin());
        }
        QTRY_VERIFY(f.item(field));
        // This value is 5 UTF-16 units (two CJK characters, "p", "w" and "9"), so displayText must
        // be five password characters.
        const QString typed = QStringLiteral("门口pw9");
        QVERIFY(f.type(field, typed));
        QQuickItem* input = f.item(field);
        QCOMPARE(input->property("text").toString(), typed);
        // The field still has focus when it is checked, which is the moment a field could briefly
        // show what was last typed.
        QVERIFY(input->hasActiveFocus());
        const QChar dot = input->property("passwordCharacter").toString().at(0);
        QCOMPARE(input->property("displayText").toString(), QString(typed.size(), dot));
        // The typed text must not contain the password character, otherwise the comparison above
        // could match the plain text.
        QVERIFY(!typed.contains(dot));
    }

    // Puts a fake screen saver on the session bus at the IdleTimer's object path and service name,
    // and records every call the app makes to it. The test follows how the keep-awake setting
    // turns into inhibit and uninhibit calls.
    void keepAwakeSwitchReachesTheActivityRule() {
        ScreenSaverService service(7);
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        // ExportAllSlots exposes the fake service's slots as D-Bus methods. Registration fails if
        // the object path is already taken, and the test stops there.
        QVERIFY(bus.registerObject(QString::fromLatin1(IdleTimer::objectPath), &service,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(takeScreenSaverName(bus));
        {
            SettingsFixture f;
            QVERIFY(f.open({"tavori", "--uitest-reset"}));
            // The app is started with its UI-test reset. With keep-awake on by default, the first
            // call it makes on the wall is one Inhibit.
            QTRY_COMPARE(service.calls, QStringList{"Inhibit"});
            f.root->setTab(2);
            // Moving to tab 2, the settings tab, makes exactly one more call before the switch is
            // touched.
            QTRY_COMPARE(service.calls.size(), 2);
            QTRY_VERIFY(f.item("settings.keepScreenAwake"));
            QVERIFY(f.item("settings.keepScreenAwake")->property("checked").toBool());

            // The root view model must announce the change once, since the wall's activity rule
            // reads keepScreenAwake from it.
            QSignalSpy rootSetting(f.root.get(), &RootViewModel::keepScreenAwakeChanged);
            QVERIFY(f.click("settings.keepScreenAwake"));
            // The click writes false at once, and the root model, its signal and the switch all
            // follow in the same step.
            QCOMPARE(flag("monitor.keepScreenAwake"), QStringLiteral("false"));
            QCOMPARE(rootSetting.count(), 1);
            QVERIFY(!f.root->keepScreenAwake());
            QVERIFY(!f.item("settings.keepScreenAwake")->property("checked").toBool());

            // Back on the wall the switch stays off.
            f.root->setTab(0);
            // Waits 200 ms so that any late call could arrive. The count stays at 2 and the shared
            // timer holds no cookie, so no inhibition is active on the wall.
            QTest::qWait(200);
            QCOMPARE(service.calls.size(), 2);
            QVERIFY(!IdleTimer::shared().cookie());

            // On the wall, the setting turned on takes effect at once, without a tab change.
            f.settings().setKeepScreenAwake(true);
            // Turning the setting on while on the wall produces a third call, Inhibit, without any
            // tab change.
            QTRY_COMPARE(service.calls.size(), 3);
            QCOMPARE(service.calls.last(), QStringLiteral("Inhibit"));
            // The settings tab may not be loaded while the wall shows, so the switch is only
            // checked when it exists.
            QVERIFY(f.item("settings.keepScreenAwake") == nullptr ||
                    f.item("settings.keepScreenAwake")->property("checked").toBool());
            f.settings().setKeepScreenAwake(false);
            QTRY_COMPARE(service.calls.size(), 4);
            // Uninhibit calls are recorded with their argument after a space, hence the prefix
            // check.
            QVERIFY(service.calls.last().startsWith(QStringLiteral("UnInhibit ")));
        }
        // Runs after the fixture's scope has closed the app. It re-enables the shared IdleTimer
        // and frees the bus name and object path, so later tests start with neither.
        IdleTimer::shared().setDisabled(false);
        bus.unregisterService(QString::fromLatin1(IdleTimer::serviceName));
        bus.unregisterObject(QString::fromLatin1(IdleTimer::objectPath));
    }

    // Each sign-in field writes its key as it is typed, with spaces kept and no validation. The
    // password only lives in the login model. The server picker stores upper-case identifiers, or
    // an empty string for its placeholder.
    void fieldsWriteTheirSettings() {
        SettingsFixture f;
        QVERIFY(f.openSettings());
        f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"));
        const MonitorServer study = f.saveServer(QStringLiteral("书房 NAS"), QStringLiteral("pw"));
        QVERIFY(f.openLogin());
        QCOMPARE(f.text("platform.notice"), QStringLiteral("请人工登录平台，读取账号授权的服务。"));
        QVERIFY(f.item("platform.servicesEmpty"));
        // The ports show their defaults without writing them.
        QCOMPARE(f.text("platform.apiPort"), QStringLiteral("1987"));
        QCOMPARE(f.text("platform.rtspPort"), QStringLiteral("18554"));
        QCOMPARE(stored("network.apiPort"), QStringLiteral("<absent>"));

        const QList<QPair<QString, QString>> fields = {
            {"platform.address", "network.platformURL"}, {"platform.account", "network.platformAccount"},
            {"platform.apiPort", "network.apiPort"},     {"platform.rtspPort", "network.rtspPort"},
            {"platform.wanAPI", "network.wanAPI"},       {"platform.wanRTSP", "network.wanRTSP"},
        };
        for (const auto& [field, key] : fields) {
            // mid(9) drops the "platform." prefix: "platform.apiPort" gives " apiPort+80 ". The
            // padding and the non-numeric port text show that values are stored exactly as typed.
            const QString value = " " + field.mid(9) + "+80 ";
            QVERIFY(f.type(field, value));
            QCOMPARE(stored(key), value);
        }
        // The typed password reaches the model but never the settings file. The whole file is
        // searched for the text "secret".
        QVERIFY(f.type("platform.password", "secret"));
        QCOMPARE(f.login()->password(), QStringLiteral("secret"));
        QVERIFY(!readFile(SettingsStore::standard().fileName()).contains("secret"));

        // The NAS picker: "请选择", then the saved servers, by upper-case identifier.
        QVERIFY(f.click("platform.server"));
        QTRY_VERIFY(f.item("platform.serverChoice.2"));
        QVERIFY(f.item("platform.serverChoice.0"));
        QCOMPARE(f.item("platform.serverChoice.0")->property("text").toString(), QStringLiteral("请选择"));
        QVERIFY(f.click("platform.serverChoice.2"));
        QCOMPARE(stored("network.serverID"), study.id.toString(QUuid::WithoutBraces).toUpper());
        QTRY_COMPARE(f.item("platform.server")->property("currentText").toString(),
                     QStringLiteral("书房 NAS"));
        QVERIFY(f.click("platform.server"));
        QTRY_VERIFY(f.item("platform.serverChoice.0"));
        // Picking the placeholder stores an empty string rather than removing the key: stored()
        // gives QString(), not "<absent>".
        QVERIFY(f.click("platform.serverChoice.0"));
        QCOMPARE(stored("network.serverID"), QString());

        // A fresh screen forgets the password; the settings stay.
        QVERIFY(f.click("platform.back"));
        QTRY_VERIFY(!f.login());
        QVERIFY(f.openLogin());
        QCOMPARE(f.text("platform.password"), QString());
        QCOMPARE(f.text("platform.wanAPI"), QStringLiteral(" wanAPI+80 "));
    }

    // The button is enabled when a NAS is chosen and routing is either off, or on with a service
    // chosen. With no NAS it is always off, and routing on without a service also keeps it off.
    void saveAndConnectEnabling_data() {
        QTest::addColumn<bool>("server");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("expected");
        QTest::newRow("no server, routing off") << false << false << false << false;
        QTest::newRow("no server, routing on, service chosen") << false << true << true << false;
        QTest::newRow("server, routing off, no service") << true << false << false << true;
        QTest::newRow("server, routing on, no service") << true << true << false << false;
        QTest::newRow("server, routing on, service chosen") << true << true << true << true;
    }
    // The settings are written before the screen opens, so the screen reads them as it builds. The
    // static canSaveAndConnect is checked against the same inputs, to keep the rule and the button
    // in step.
    void saveAndConnectEnabling() {
        QFETCH(bool, server);
        QFETCH(bool, enabled);
        QFETCH(bool, selected);
        QFETCH(bool, expected);
        SettingsFixture f;
        QVERIFY(f.openSettings());
        const MonitorServer nas = f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"));
        SettingsStore defaults = SettingsStore::standard();
        if (server)
            defaults.setString("network.serverID", nas.id.toString(QUuid::WithoutBraces).toUpper());
        defaults.setBool("network.enabled", enabled);
        if (selected)
            defaults.setString("network.selectedService", PlatformFixture::homeID);
        QVERIFY(f.openLogin());
        // A 30 ms wait gives the button's binding time to settle before it is read.
        QTest::qWait(30);
        QCOMPARE(f.item("platform.saveAndConnect")->isEnabled(), expected);
        QCOMPARE(
            PlatformLoginModel::canSaveAndConnect(defaults.string("network.serverID").value_or(QString()),
                                                  enabled, selected ? PlatformFixture::homeID : QString()),
            expected);
    }

    // Every restart of the shared network coordinator raises its generation. Detaching its store
    // first shows that the switch's restart attaches the app's store again. Both turning remote
    // access on and turning it off restart it.
    void switchRestartsTheCoordinator() {
        SettingsFixture f;
        QVERIFY(f.openSettings());
        const MonitorServer nas = f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"));
        QVERIFY(f.openLogin());
        MonitorNetwork& network = MonitorNetwork::shared();
        // With no store set, the later check that the store equals the app's can only pass if the
        // switch attached it.
        network.setStore(nullptr);

        quint64 before = network.generation();
        QVERIFY(f.click("platform.enabled"));
        QCOMPARE(flag("network.enabled"), QStringLiteral("true"));
        QVERIFY(network.generation() > before);
        QCOMPARE(network.store(), &f.app->store());
        QVERIFY(f.item("platform.enabled")->property("checked").toBool());

        before = network.generation();
        QVERIFY(f.click("platform.enabled"));
        QCOMPARE(flag("network.enabled"), QStringLiteral("false"));
        QVERIFY(network.generation() > before);
        QTRY_COMPARE(f.text("platform.status"), QStringLiteral("未启用平台组网"));

        // "保存并连接" restarts it as well, once a NAS is chosen.
        SettingsStore::standard().setString("network.serverID",
                                            nas.id.toString(QUuid::WithoutBraces).toUpper());
        QVERIFY(f.click("platform.back"));
        QVERIFY(f.openLogin());
        before = network.generation();
        QVERIFY(f.click("platform.saveAndConnect"));
        QVERIFY(network.generation() > before);
    }

    // The sign-out button needs both an address and an account. Text made of blanks counts as
    // typed, so a single space in each field shows the button.
    void signOutButtonShownForAddressAndAccount_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("shown");
        QTest::newRow("neither") << ""
                                 << "" << false;
        QTest::newRow("no account") << "https://platform.example"
                                    << "" << false;
        QTest::newRow("no address") << ""
                                    << "alice" << false;
        QTest::newRow("both") << "https://platform.example"
                              << "alice" << true;
        QTest::newRow("blanks count as typed") << " "
                                               << " " << true;
    }
    // fillSignIn fills both fields. QTRY_COMPARE waits for the button to appear or to stay absent.
    void signOutButtonShownForAddressAndAccount() {
        QFETCH(QString, address);
        QFETCH(QString, account);
        QFETCH(bool, shown);
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.openLogin());
        QVERIFY(f.fillSignIn(address, account));
        QTRY_COMPARE(f.item("platform.signOut") != nullptr, shown);
    }

    // An empty address, an address with a blank inside it, or an account of blanks fails locally
    // with the notice asking for address and account. Plain http and an address with a path pass
    // that check and end in the general sign-in failure.
    void signInRefusesMissingFields_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("notice");
        const QString missing = QStringLiteral("请填写平台 HTTPS 地址和账号。");
        const QString failed = QStringLiteral("平台登录或读取服务失败，请检查地址、账号和网络。");
        QTest::newRow("no address") << ""
                                    << "alice" << missing;
        QTest::newRow("blank inside the address") << "https://127.0.0.1 :1"
                                                  << "alice" << missing;
        QTest::newRow("account only blanks") << "https://127.0.0.1:1"
                                             << "  " << missing;
        QTest::newRow("plain http") << "http://127.0.0.1:1"
                                    << "alice" << failed;
        QTest::newRow("path in the address") << "https://127.0.0.1:1/api"
                                             << "alice" << failed;
    }
    // Whatever the outcome, the password field is cleared after the attempt and the model is no
    // longer busy.
    void signInRefusesMissingFields() {
        QFETCH(QString, address);
        QFETCH(QString, account);
        QFETCH(QString, notice);
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.openLogin());
        QVERIFY(f.fillSignIn(address, account, "secret"));
        QVERIFY(f.signIn());
        QCOMPARE(f.text("platform.notice"), notice);
        QCOMPARE(f.text("platform.password"), QString());
        QVERIFY(!f.login()->busy());
    }

    // Signs in with padded address and account against the simulator, picks a service, then signs
    // in again using only the stored session. It then signs out with routing on and checks what is
    // forgotten and what is kept.
    void signInWithBlanksThenStoredSessionThenSignOut() {
        REQUIRE_KEYRING();
        PlatformFixture p;
        QVERIFY(p.start());
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.openLogin());

        QVERIFY(f.fillSignIn("  " + p.base() + " ", " alice ", "secret"));
        QVERIFY(f.signIn());
        QCOMPARE(f.text("platform.notice"), QStringLiteral("请选择要绑定的授权服务。"));
        QCOMPARE(f.text("platform.password"), QString());
        QCOMPARE(f.login()->password(), QString());
        // The account goes out as typed; the session is kept under the trimmed address and account.
        QCOMPARE(p.requests("/api/login"), 1);
        const QByteArray body = p.platform.server().requests().first().body;
        QCOMPARE(QJsonDocument::fromJson(body).object().value("username").toString(),
                 QStringLiteral(" alice "));
        const QString scope = p.base() + "|alice";
        QVERIFY(keychainItem(scope + "|session").has_value());
        QCOMPARE(stored("network.platformAccount"), QStringLiteral(" alice "));

        // The offline service is listed but cannot be chosen.
        QTRY_VERIFY(f.item("platform.service." + PlatformFixture::homeID));
        QVERIFY(f.item("platform.offline." + PlatformFixture::officeID));
        QVERIFY(!f.item("platform.offline." + PlatformFixture::homeID));
        QVERIFY(!f.item("platform.service." + PlatformFixture::officeID)->isEnabled());
        QVERIFY(f.click("platform.service." + PlatformFixture::officeID));
        QCOMPARE(stored("network.selectedService"), QString());
        QVERIFY(f.click("platform.service." + PlatformFixture::homeID));
        QCOMPARE(stored("network.selectedService"), PlatformFixture::homeID);
        QTRY_VERIFY(f.item("platform.check." + PlatformFixture::homeID));
        QVERIFY(!f.item("platform.check." + PlatformFixture::officeID));
        QTest::qWait(100);
        screenshot(f.window, "settings-platform");
        f.reveal("platform.signOut");
        QTest::qWait(100);
        screenshot(f.window, "settings-platform-binding");

        // No password: no sign-in request, the stored session reads the services.
        QVERIFY(f.signIn());
        QCOMPARE(p.requests("/api/login"), 1);
        QCOMPARE(p.requests("/api/services"), 2);
        QCOMPARE(f.text("platform.notice"), QStringLiteral("请选择要绑定的授权服务。"));

        // Sign-out with routing on reaches the same session despite the blanks, and forgets the
        // chosen service's tunnel configuration.
        saveKeychainItem(scope + "|tc|" + PlatformFixture::homeID, "{}");
        QVERIFY(f.click("platform.enabled"));
        QCOMPARE(flag("network.enabled"), QStringLiteral("true"));
        const quint64 before = MonitorNetwork::shared().generation();
        QVERIFY(f.signOut());
        QCOMPARE(f.text("platform.notice"), QStringLiteral("已退出平台账号。"));
        QCOMPARE(p.requests("/api/logout"), 1);
        QVERIFY(!keychainItem(scope + "|session"));
        QVERIFY(!keychainItem(scope + "|tc|" + PlatformFixture::homeID));
        QCOMPARE(flag("network.enabled"), QStringLiteral("false"));
        // The sign-out turns routing off and the generation advances by at least two while it
        // runs. The status then reads as not enabled.
        QVERIFY(MonitorNetwork::shared().generation() >= before + 2);
        QCOMPARE(MonitorNetwork::shared().status(), QStringLiteral("未启用平台组网"));
        QVERIFY(!f.item("platform.enabled")->property("checked").toBool());
        // After sign-out the account is stored trimmed, while the address keeps its padding. The
        // selection is cleared and the services list empties.
        QCOMPARE(stored("network.platformAccount"), QStringLiteral("alice"));
        QCOMPARE(stored("network.platformURL"), "  " + p.base() + " ");
        QCOMPARE(stored("network.selectedService"), QString());
        QTRY_VERIFY(f.item("platform.servicesEmpty"));
        QVERIFY(!f.item("platform.service." + PlatformFixture::homeID));

        // Signed out: the next sign-in without a password needs one.
        QVERIFY(f.signIn());
        // The session is gone, so a sign-in without a password asks for one again instead of
        // sending a request.
        QCOMPARE(f.text("platform.notice"), QStringLiteral("请填写密码重新登录。"));
    }

    // With no session and no password, nothing is sent. A refused password gives the general
    // failure and stores no session. A later failed refresh leaves the earlier list and selection
    // in place.
    void signInWithoutSessionAndWithARefusedPassword() {
        REQUIRE_KEYRING();
        PlatformFixture p;
        QVERIFY(p.start());
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.openLogin());
        QVERIFY(f.fillSignIn(p.base(), "bob"));

        QVERIFY(f.signIn());
        QCOMPARE(f.text("platform.notice"), QStringLiteral("请填写密码重新登录。"));
        QCOMPARE(p.requests("/api/login"), 0);
        QCOMPARE(p.requests("/api/services"), 0);

        QVERIFY(f.type("platform.password", "wrong"));
        QVERIFY(f.signIn());
        QCOMPARE(f.text("platform.notice"),
                 QStringLiteral("平台登录或读取服务失败，请检查地址、账号和网络。"));
        QCOMPARE(p.requests("/api/login"), 1);
        QCOMPARE(f.text("platform.password"), QString());
        QVERIFY(f.item("platform.servicesEmpty"));
        QVERIFY(!keychainItem(p.base() + "|bob|session"));

        // A failed sign-in leaves an earlier list and selection as they were.
        QVERIFY(f.type("platform.password", "hunter2"));
        QVERIFY(f.signIn());
        QVERIFY(f.click("platform.service." + PlatformFixture::homeID));
        p.platform.pushFault(platformsim::Reply::json(503, "{}"));
        QVERIFY(f.signIn());
        QCOMPARE(f.text("platform.notice"),
                 QStringLiteral("平台登录或读取服务失败，请检查地址、账号和网络。"));
        QVERIFY(f.item("platform.service." + PlatformFixture::homeID));
        QCOMPARE(stored("network.selectedService"), PlatformFixture::homeID);
    }

    // Each row sets a stored selection before sign-in. An identifier the simulator does not list
    // is cleared. The offline and available services are kept. An empty service list clears the
    // selection and shows its own notice.
    void storedSelectionAfterSignIn_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QByteArray>("list"); // empty: the simulator's two services
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("notice");
        const QString choose = QStringLiteral("请选择要绑定的授权服务。");
        QTest::newRow("vanished") << "3F2504E0-4F89-11D3-9A0C-0305E82C3301" << QByteArray() << "" << choose;
        QTest::newRow("offline stays")
            << PlatformFixture::officeID << QByteArray() << PlatformFixture::officeID << choose;
        QTest::newRow("available stays")
            << PlatformFixture::homeID << QByteArray() << PlatformFixture::homeID << choose;
        QTest::newRow("no services") << PlatformFixture::homeID << QByteArray(R"({"services":[]})") << ""
                                     << QStringLiteral("当前账号没有授权服务。");
    }
    // All three settings are set before the screen opens, so "保存并连接" starts enabled. After sign-in
    // it stays enabled only when the selection survived, and the kept service is marked.
    void storedSelectionAfterSignIn() {
        REQUIRE_KEYRING();
        QFETCH(QString, selection);
        QFETCH(QByteArray, list);
        QFETCH(QString, kept);
        QFETCH(QString, notice);
        PlatformFixture p;
        QVERIFY(p.start());
        if (!list.isEmpty())
            p.platform.setServiceList(list);
        SettingsFixture f;
        QVERIFY(f.openSettings());
        const MonitorServer nas = f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"));
        SettingsStore defaults = SettingsStore::standard();
        defaults.setString("network.selectedService", selection);
        defaults.setString("network.serverID", nas.id.toString(QUuid::WithoutBraces).toUpper());
        defaults.setBool("network.enabled", true);
        QVERIFY(f.openLogin());
        QVERIFY(f.item("platform.saveAndConnect")->isEnabled());
        QVERIFY(f.fillSignIn(p.base(), "bob", "hunter2"));
        QVERIFY(f.signIn());
        QCOMPARE(f.text("platform.notice"), notice);
        QCOMPARE(stored("network.selectedService"), kept);
        QTRY_COMPARE(f.item("platform.saveAndConnect")->isEnabled(), !kept.isEmpty());
        if (!kept.isEmpty())
            QVERIFY(f.item("platform.check." + kept));
    }

    // A hang fault holds the login request open, which keeps the model busy. The fields and
    // buttons must be disabled and the password already cleared. A second signIn called on the
    // model directly sends nothing more.
    void busyWhileSigningIn() {
        REQUIRE_KEYRING();
        PlatformFixture p;
        QVERIFY(p.start());
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.openLogin());
        QVERIFY(f.fillSignIn(p.base(), "bob", "hunter2"));
        p.platform.pushFault({.action = platformsim::Reply::Action::hang});
        QVERIFY(f.click("platform.signIn"));
        QTRY_COMPARE_WITH_TIMEOUT(p.platform.server().hanging(), 1, 10000);
        QVERIFY(f.login()->busy());
        QVERIFY(f.item("platform.busy"));
        for (const char* name : {"platform.address", "platform.account", "platform.password"})
            QVERIFY(!f.item(name)->isEnabled());
        QVERIFY(!f.item("platform.signIn")->isEnabled());
        QVERIFY(!f.item("platform.signOut")->isEnabled());
        QCOMPARE(f.text("platform.password"), QString());
        QTest::qWait(500);
        screenshot(f.window, "settings-platform-busy");
        // A second sign-in while one runs starts nothing.
        f.login()->signIn();
        QTest::qWait(200);
        QCOMPARE(int(p.platform.server().requests().size()), 1);

        // The platform drops the connection before any answer (the client sends nothing again):
        // the general failure, and the screen usable again.
        p.platform.server().releaseHanging();
        QTRY_VERIFY_WITH_TIMEOUT(!f.login()->busy(), 20000);
        QCOMPARE(f.text("platform.notice"),
                 QStringLiteral("平台登录或读取服务失败，请检查地址、账号和网络。"));
        QVERIFY(f.item("platform.address")->isEnabled());
        QVERIFY(!f.item("platform.busy"));

        // A sign-in still running when the screen closes completes into nothing.
        QVERIFY(f.type("platform.password", "hunter2"));
        // A second held sign-in is still open when the screen closes. The login model is gone
        // afterwards, and no session exists yet.
        p.platform.pushFault({.action = platformsim::Reply::Action::hang});
        QVERIFY(f.click("platform.signIn"));
        QTRY_COMPARE_WITH_TIMEOUT(p.platform.server().hanging(), 1, 10000);
        QVERIFY(f.click("platform.back"));
        QTRY_VERIFY(!f.login());
        QVERIFY(!keychainItem(p.base() + "|bob|session"));
        // The platform answers the held sign-in now, as it would have at once.
        QCOMPARE(p.platform.server().answerHanging(p.platform.handle(p.platform.server().requests().last())),
                 1);
        QTRY_VERIFY_WITH_TIMEOUT(keychainItem(p.base() + "|bob|session").has_value(), 20000);
        QVERIFY(f.openLogin());
        QCOMPARE(f.text("platform.notice"), QStringLiteral("请人工登录平台，读取账号授权的服务。"));
    }

    // The password "测试连接" sends, as the NAS receives it: the clear switch sends none, else the
    // typed one, else the stored one; with none of them, one written inside the address. A test
    // stores nothing.
    void connectionTestPassword_data() {
        // Each row combines an existing or new server, a stored password, typed text, the clear
        // switch and credentials written into the API address. The sent column is the
        // "user:password" pair the NAS received.
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("stored"); // null: no password stored
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("clear");
        QTest::addColumn<QString>("inAddress"); // credentials typed into the API address
        QTest::addColumn<QString>("sent");
        const QString none;
        const QString stored = QStringLiteral("stored");
        QTest::newRow("stored, typed") << true << stored << "typed" << false << ""
                                       << "admin:typed";
        QTest::newRow("stored, typed, clear on") << true << stored << "typed" << true << ""
                                                 << "admin:";
        QTest::newRow("stored, nothing typed") << true << stored << "" << false << ""
                                               << "admin:stored";
        QTest::newRow("stored, nothing typed, clear on") << true << stored << "" << true << ""
                                                         << "admin:";
        QTest::newRow("none stored, typed") << true << none << "typed" << false << ""
                                            << "admin:typed";
        QTest::newRow("none stored, typed, clear on") << true << none << "typed" << true << ""
                                                      << "admin:";
        QTest::newRow("none stored, nothing typed") << true << none << "" << false << ""
                                                    << "admin:";
        QTest::newRow("none stored, nothing typed, clear on") << true << none << "" << true << ""
                                                              << "admin:";
        QTest::newRow("new server, typed") << false << none << "typed" << false << ""
                                           << "admin:typed";
        QTest::newRow("new server, nothing typed") << false << none << "" << false << ""
                                                   << "admin:";
        QTest::newRow("new server, password in the address")
            << false << none << "" << false << "admin:inaddr@"
            << "admin:inaddr";
        QTest::newRow("clear on, password in the address") << true << stored << "" << true << "admin:inaddr@"
                                                           << "admin:inaddr";
        QTest::newRow("stored wins over the address") << true << stored << "" << false << "admin:inaddr@"
                                                      << "admin:stored";
    }
    // Starts the NAS simulator reporting version 1.10.2, opens the editor, then runs one
    // connection test. Exactly one request must arrive, carrying the expected credentials.
    // Afterwards nothing is saved and the sheet is left as it was.
    void connectionTestPassword() {
        REQUIRE_KEYRING();
        QFETCH(bool, existing);
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(bool, clear);
        QFETCH(QString, inAddress);
        QFETCH(QString, sent);
        SettingsFixture f;
        QVERIFY(f.openSettingsWithNas({"--open", "--version", "1.10.2"}));
        std::optional<MonitorServer> server;
        if (existing)
            server = f.saveServer(QStringLiteral("客厅 NAS"),
                                  stored.isNull() ? std::nullopt : std::optional<QString>(stored),
                                  f.sim.apiBase());
        QVERIFY(f.openServerEditor(server));
        if (!existing) {
            QVERIFY(f.type("server.name", "书房 NAS"));
            QVERIFY(f.type("server.apiURL", f.sim.apiBase()));
            QVERIFY(f.type("server.rtspURL", "rtsp://127.0.0.1:9"));
            QVERIFY(f.type("server.username", "admin"));
        }
        if (!inAddress.isEmpty())
            QVERIFY(f.type("server.apiURL", f.sim.apiBase().replace("://", "://" + inAddress)));
        if (!typed.isEmpty())
            QVERIFY(f.type("server.password", typed));
        if (clear) {
            QVERIFY(f.click("server.clearPassword"));
            // Turning the clear switch on disables the password field, while its typed text stays,
            // as the final comparison shows.
            QTRY_VERIFY(!f.item("server.password")->isEnabled());
        }
        // Clears the simulator's log, so apiRequests only holds the test's own request.
        f.sim.clearLog();
        QVERIFY(f.testConnection());
        QCOMPARE(f.text("server.testResult"), QStringLiteral("✓ 连接成功 · 1.10.2"));
        const QJsonArray requests = f.apiRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(SettingsFixture::credentials(requests.first()), sent);
        // Nothing saved: the sheet stays, with the stored password and the typed text as they were.
        QVERIFY(f.item("server.save"));
        if (server)
            QCOMPARE(tavori::waitFor(f.app->store().serverPassword(server->id)),
                     stored.isNull() ? QString() : stored);
        QCOMPARE(f.text("server.password"), typed);
    }

    // Each test starts from blank lines: while the next one runs (its answer held by the NAS) the
    // earlier outcome is gone, "保存" and "测试连接" are off and a second press sends nothing; once
    // it ends only its own line shows and both buttons work again.
    void connectionTestClearsTheLastOutcome_data() {
        // Each column is a fault object handed to the simulator. The delay of heldAnswer seconds
        // keeps the second test in flight while the screen is inspected.
        QTest::addColumn<QJsonObject>("first"); // the fault shaping the first answer; none: success
        QTest::addColumn<QJsonObject>("second");
        QTest::addColumn<QString>("result");  // the second test's green line, or none
        QTest::addColumn<QString>("failure"); // its red line, or none
        const QJsonObject failing{{"path", "/api"}, {"status", 500}};
        QJsonObject slowFailing = failing;
        slowFailing.insert("delay", heldAnswer);
        QTest::newRow("failure, then success")
            << failing << QJsonObject{{"path", "/api"}, {"delay", heldAnswer}} << "✓ 连接成功 · 1.9.4"
            << "";
        QTest::newRow("success, then failure") << QJsonObject{} << slowFailing << ""
                                               << "服务器返回 HTTP 500，请检查地址和服务状态。";
    }
    // The first test leaves a result line or an error line. The second test is held by the
    // simulator: during it both lines are gone, both buttons are off and presses do nothing.
    // Afterwards only the second outcome shows, and the save goes through.
    void connectionTestClearsTheLastOutcome() {
        REQUIRE_KEYRING();
        QFETCH(QJsonObject, first);
        QFETCH(QJsonObject, second);
        QFETCH(QString, result);
        QFETCH(QString, failure);
        SettingsFixture f;
        QVERIFY(f.openSettingsWithNas({"--user", "admin", "--password", "pw"}));
        const MonitorServer server =
            f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"), f.sim.apiBase());
        QVERIFY(f.openServerEditor(server));
        if (!first.isEmpty())
            f.sim.addFault(first);
        QVERIFY(f.testConnection());
        QVERIFY(f.item(first.isEmpty() ? "server.testResult" : "server.error"));
        QVERIFY(f.item("server.save")->isEnabled());

        // Renaming the draft means a save that got through during the test would show up as a
        // changed record name.
        QVERIFY(f.type("server.name", "书房 NAS"));
        f.sim.addFault(second);
        QSignalSpy finished(f.editor(), &ServerEditorModel::testFinished);
        QVERIFY(f.click("server.test"));
        // Two requests mean the second test has reached the simulator and is now held.
        QTRY_COMPARE_WITH_TIMEOUT(f.apiRequests().size(), 2, 10000);
        QVERIFY(!f.item("server.testResult"));
        QVERIFY(!f.item("server.error"));
        QVERIFY(!f.item("server.save")->isEnabled());
        QVERIFY(!f.item("server.test")->isEnabled());
        QVERIFY(f.item("server.test")->property("busy").toBool());
        // Presses on both: no second request, no save.
        QVERIFY(f.click("server.test"));
        QVERIFY(f.click("server.save"));
        QVERIFY(f.item("server.title"));
        QCOMPARE(f.app->store().servers().first().name, QStringLiteral("客厅 NAS"));
        // All of the above happened while the answer was still held.
        QVERIFY(f.editor()->testing());

        // The count check covers a finish signal that was emitted before wait() started, which
        // wait() alone would miss.
        QVERIFY(finished.count() > 0 || finished.wait(20000));
        QCOMPARE(f.item("server.testResult") != nullptr, !result.isEmpty());
        QCOMPARE(f.text("server.testResult"), result);
        QCOMPARE(f.item("server.error") != nullptr, !failure.isEmpty());
        QCOMPARE(f.text("server.error"), failure);
        QVERIFY(f.item("server.save")->isEnabled());
        QVERIFY(f.item("server.test")->isEnabled());
        QVERIFY(!f.item("server.test")->property("busy").toBool());
        QTest::qWait(200);
        // After a further 200 ms there are still two requests and one finish, so the ignored press
        // started no test.
        QCOMPARE(f.apiRequests().size(), 2);
        QCOMPARE(finished.count(), 1);
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.title"));
        QCOMPARE(f.app->store().servers().first().name, QStringLiteral("书房 NAS"));
    }

    // A settings folder that refuses writes (full, read-only): the editor stays open with the
    // error, as a failed NAS answer leaves it, and the list's delete shows it in its alert with
    // the row kept; a restart shows the servers as they were; once the folder takes writes, the
    // same presses save.
    void refusedSettingsFolder_data() {
        QTest::addColumn<QString>("refusal");
        QTest::newRow("full") << "full";
        QTest::newRow("read-only") << "read-only";
    }
    // TAVORI_REFUSING_SETTINGS_FOLDER gives a folder whose writes can be refused in the given way
    // and allowed again. restart reads the server names from a newly created store, showing what
    // is on disk. A refused save or delete shows the error and keeps both the screen and the disk
    // unchanged.
    void refusedSettingsFolder() {
        QFETCH(QString, refusal);
        const QString notKept = QStringLiteral("本地配置未能保存，请检查存储空间后重试。");
        TAVORI_REFUSING_SETTINGS_FOLDER(folder);
        const auto restart = [] {
            QStringList names;
            for (const MonitorServer& server : restartedStore()->servers())
                names.append(server.name);
            return names;
        };
        const auto refuse = [&](bool on) { return folder.refuse(refusal, on); };
        SettingsFixture f;
        QVERIFY(f.openSettings());
        const MonitorServer kept = f.saveServer(QStringLiteral("客厅 NAS"), std::nullopt);
        QVERIFY(f.openServerEditor(std::nullopt));
        QVERIFY(f.type("server.name", "书房 NAS"));
        QVERIFY(f.type("server.apiURL", "http://127.0.0.1:9"));
        QVERIFY(f.type("server.rtspURL", "rtsp://127.0.0.1:9"));

        // With writes refused, the save leaves the sheet open with the error, the typed name still
        // there, and the store and the disk holding only the first server.
        QVERIFY(refuse(true));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(f.item("server.error"));
        QCOMPARE(f.text("server.error"), notKept);
        QVERIFY(f.item("server.title"));
        QCOMPARE(f.text("server.name"), QStringLiteral("书房 NAS"));
        QCOMPARE(f.app->store().servers(), QList<MonitorServer>{kept});
        QCOMPARE(restart(), QStringList{"客厅 NAS"});
        // Once writes are allowed, the same press saves, closes the sheet and adds the second
        // server on disk.
        QVERIFY(refuse(false));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.title"));
        QCOMPARE(restart(), (QStringList{"客厅 NAS", "书房 NAS"}));

        // A refused delete opens the failure alert after confirmation. Dismissing it leaves the
        // row and both servers on disk.
        QVERIFY(refuse(true));
        QVERIFY(f.click("server.delete." + serverKey(kept)));
        QTRY_VERIFY(f.item("servers.confirmDelete"));
        QVERIFY(f.click("servers.confirmDelete"));
        QTRY_VERIFY(f.item("servers.failureMessage"));
        QCOMPARE(f.text("servers.failureMessage"), notKept);
        QVERIFY(f.click("servers.failureOK"));
        QTRY_VERIFY(!f.item("servers.failureMessage"));
        QVERIFY(f.item("server.row." + serverKey(kept)));
        QCOMPARE(restart(), (QStringList{"客厅 NAS", "书房 NAS"}));
        QVERIFY(refuse(false));
        QVERIFY(f.click("server.delete." + serverKey(kept)));
        QTRY_VERIFY(f.item("servers.confirmDelete"));
        QVERIFY(f.click("servers.confirmDelete"));
        QTRY_VERIFY(!f.item("server.row." + serverKey(kept)));
        QCOMPARE(restart(), QStringList{"书房 NAS"});
    }

    // A setting that the folder refuses to keep (full, read-only), written through its screen: the
    // control goes back to what is stored, the screen says so where it shows its messages (the
    // sign-in screen's notice, the configuration alert for the settings tab and the root view),
    // the file keeps the old value and nothing acts on the new one; once the folder takes writes,
    // the same action saves and the message goes.
    void refusedSettingWrites_data() {
        // Crosses both refusal kinds with every entry of settingWrites, giving rows named like
        // "full, keep-awake switch".
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("write");
        for (const char* refusal : {"full", "read-only"})
            for (const SettingWrite& write : settingWrites())
                QTest::addRow("%s, %s", refusal, write.name) << refusal << write.name;
    }
    void refusedSettingWrites() {
        QFETCH(QString, refusal);
        QFETCH(QString, write);
        // The names come from the same static list, so find_if always finds its row here.
        const SettingWrite w = *std::find_if(settingWrites().begin(), settingWrites().end(),
                                             [&](const SettingWrite& c) { return write == c.name; });
        // Only rows that need a platform session depend on the keyring, and only those skip
        // without one.
        if (w.signedIn)
            REQUIRE_KEYRING();
        const QString notKept = QStringLiteral("本地配置未能保存，请检查存储空间后重试。");
        TAVORI_REFUSING_SETTINGS_FOLDER(folder);
        const auto refuse = [&](bool on) { return folder.refuse(refusal, on); };
        // The simulator object exists for every row, but only rows that sign in start it.
        PlatformFixture p;
        if (w.signedIn)
            QVERIFY(p.start());
        SettingsFixture f;
        QVERIFY(f.openSettings());
        const MonitorServer saved = f.saveServer(QStringLiteral("客厅 NAS"), std::nullopt);
        SettingsStore defaults = SettingsStore::standard();
        // The presets are written through the store before any screen opens, so the screens read
        // them as they build.
        for (const auto& [key, value] : w.preset)
            QVERIFY(value.typeId() == QMetaType::Bool ? defaults.setBool(key, value.toBool())
                                                      : defaults.setString(key, value.toString()));
        const QString key = QString::fromLatin1(w.key);
        if (w.onLogin)
            QVERIFY(f.openLogin());
        if (w.signedIn) {
            QVERIFY(f.fillSignIn(p.base(), " alice ", "secret"));
            QVERIFY(f.signIn());
            QTRY_VERIFY(f.item("platform.service." + PlatformFixture::homeID));
        }
        // The value before the write, taken from the file and from memory. The two must agree, so
        // that either can later show an unwanted change.
        const QString before = onDisk(key);
        QCOMPARE(inMemory(key), before);
        const QString noticeBefore = f.login() ? f.login()->notice() : QString();
        const QString shownBefore = w.shown(f);
        // The generation and the logout count are noted, to show that a refused write restarts
        // nothing and signs nothing out.
        const quint64 generation = MonitorNetwork::shared().generation();
        const int logouts = p.requests("/api/logout");

        QVERIFY(refuse(true));
        // With writes refused, the control must return to what it showed before. The 50 ms wait
        // and second read catch a control that flips back again afterwards.
        QVERIFY(w.act(f));
        QTRY_COMPARE(w.shown(f), shownBefore);
        QTest::qWait(50);
        QCOMPARE(w.shown(f), shownBefore);
        QCOMPARE(onDisk(key), before);
        QCOMPARE(inMemory(key), before);
        // The sign-in screen reports the refusal in its notice. The settings tab and the root view
        // show the configuration alert, which is dismissed here.
        if (w.onLogin) {
            QCOMPARE(f.text("platform.notice"), notKept);
        } else {
            QTRY_VERIFY(f.item("configAlert"));
            QCOMPARE(f.text("configAlert.message"), notKept);
            QVERIFY(f.click("configAlert.ok"));
            QTRY_VERIFY(!f.item("configAlert"));
        }
        QCOMPARE(MonitorNetwork::shared().generation(), generation);
        QCOMPARE(p.requests("/api/logout"), logouts);

        // Writes allowed again: the same action shows the new value, and the file holds it.
        // "{saved server}" is replaced with the key of the server saved above.
        QVERIFY(refuse(false));
        QVERIFY(w.act(f));
        QTRY_COMPARE(w.shown(f), w.shownAfter);
        QCOMPARE(onDisk(key), QString(w.storedAfter).replace("{saved server}", serverKey(saved)));
        if (w.onLogin)
            QTRY_COMPARE(f.text("platform.notice"), w.noticeAfter.isNull() ? noticeBefore : w.noticeAfter);
        // No alert remains on the root view after the successful write.
        QVERIFY(!f.root->showingAlert());
    }

    // "取消" still closes the sheet while a test runs; the answer that comes later shows nowhere,
    // and the next editor starts without a result line.
    void cancelWhileTesting() {
        // The test's answer is held for heldAnswer seconds. Cancel is still enabled while it runs
        // and closes the sheet.
        REQUIRE_KEYRING();
        SettingsFixture f;
        QVERIFY(f.openSettingsWithNas({"--user", "admin", "--password", "pw"}));
        const MonitorServer server =
            f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"), f.sim.apiBase());
        QVERIFY(f.openServerEditor(server));
        f.sim.addFault({{"path", "/api"}, {"delay", heldAnswer}});
        QVERIFY(f.click("server.test"));
        QTRY_COMPARE_WITH_TIMEOUT(f.apiRequests().size(), 1, 10000);
        QVERIFY(f.item("server.cancel")->isEnabled());
        QVERIFY(f.click("server.cancel"));
        QTRY_VERIFY(!f.item("server.title"));
        // The held answer arrives meanwhile.
        QTest::qWait(int(heldAnswer * 1000) + 500);
        QVERIFY(f.openServerEditor(server));
        QVERIFY(!f.item("server.testResult"));
        QVERIFY(!f.item("server.error"));
        QVERIFY(f.item("server.save")->isEnabled());
    }

    // The test follows a redirect to another path of the same server; a draft that does not
    // validate fails before any request.
    void connectionTestRedirectsAndInvalidDrafts_data() {
        // %1 is replaced with the simulator's API port. The simulator serves its API under the
        // "/nas" base path, so the redirect points at the path that answers.
        QTest::addColumn<QString>("api"); // %1: the simulator's API port
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("failure");
        QTest::newRow("redirect to another path")
            << "http://127.0.0.1:%1" << QJsonObject{{"path", "/api"}, {"redirect", "/nas/api"}} << 2
            << "✓ 连接成功 · 1.9.4"
            << "";
        QTest::newRow("permanent redirect")
            << "http://127.0.0.1:%1"
            << QJsonObject{{"path", "/api"}, {"status", 308}, {"redirect", "/nas/api"}} << 2
            << "✓ 连接成功 · 1.9.4"
            << "";
        QTest::newRow("not a web address") << "ftp://127.0.0.1:%1/nas" << QJsonObject{} << 0 << ""
                                           << "API 地址格式不正确，请填写完整地址。";
    }
    // Every request sent, including the one after a redirect, carries the stored credentials. An
    // ftp address fails validation with no request at all. QTEST compares the result and error
    // lines with the row's columns.
    void connectionTestRedirectsAndInvalidDrafts() {
        REQUIRE_KEYRING();
        QFETCH(QString, api);
        QFETCH(QJsonObject, fault);
        QFETCH(int, requests);
        SettingsFixture f;
        QVERIFY(f.openSettingsWithNas({"--user", "admin", "--password", "pw", "--base-path", "/nas"}));
        const MonitorServer server =
            f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"), f.sim.apiBase());
        QVERIFY(f.openServerEditor(server));
        QVERIFY(f.type("server.apiURL", api.arg(f.sim.apiPort())));
        if (!fault.isEmpty())
            f.sim.addFault(fault);
        f.sim.clearLog();
        QVERIFY(f.testConnection());
        const QJsonArray sent = f.apiRequests();
        QCOMPARE(sent.size(), requests);
        for (const QJsonValue& request : sent)
            QCOMPARE(SettingsFixture::credentials(request), QStringLiteral("admin:pw"));
        QTEST(f.text("server.testResult"), "result");
        QTEST(f.text("server.error"), "failure");
    }
    // With remote access on the public entry, a test of the bound server as saved goes that way;
    // a draft whose API address was edited is tested at the typed address.
    void connectionTestFollowsTheRouteInUse_data() {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<QString>("listener"); // "alt": the public entry
        QTest::newRow("the bound server as saved") << false << "alt";
        QTest::newRow("its API address edited") << true << "api";
    }
    // Sets up remote access with the simulator's second origin as the public entry and waits until
    // the coordinator's active route is "公网". A test of the saved server then reaches the "alt"
    // listener, while an edited API address goes to the typed "api" listener.
    void connectionTestFollowsTheRouteInUse() {
        REQUIRE_KEYRING();
        QFETCH(bool, edited);
        QFETCH(QString, listener);
        MonitorNetwork& network = MonitorNetwork::shared();
        // One pass only: the loop's next one waits on a clock that never moves.
        network.setClock(std::make_shared<ManualClock>());
        // The guard runs however the function ends, including an early return from a failed
        // QVERIFY. It stops the shared coordinator and restores the system clock for later tests.
        const auto restore = qScopeGuard([&] {
            network.stop();
            network.setClock(Clock::system());
        });
        SettingsFixture f;
        QString error;
        QVERIFY2(f.sim.start({"--user", "admin", "--password", "pw"}, &error), qPrintable(error));
        QVERIFY(f.openSettings());
        // Nothing listens at the saved (LAN) addresses; the public entry is the simulator's second origin.
        const MonitorServer server = f.saveServer(QStringLiteral("客厅 NAS"), QStringLiteral("pw"));
        SettingsStore defaults = SettingsStore::standard();
        defaults.setBool("network.enabled", true);
        defaults.setString("network.serverID", server.id.toString(QUuid::WithoutBraces).toUpper());
        defaults.setString("network.platformURL", "https://127.0.0.1:9");
        defaults.setString("network.platformAccount", "alice");
        defaults.setString("network.wanAPI", f.sim.altBase());
        defaults.setString("network.wanRTSP", f.sim.rtspBase());
        // The settings are written directly, so a restart is needed for the coordinator to read
        // them.
        network.restart();
        QTRY_VERIFY2_WITH_TIMEOUT(network.active() && network.active()->kind == QStringLiteral("公网"),
                                  qPrintable(network.status()), 20000);

        QVERIFY(f.openServerEditor(server));
        if (edited)
            QVERIFY(f.type("server.apiURL", f.sim.apiBase()));
        f.sim.clearLog();
        QVERIFY(f.testConnection());
        QCOMPARE(f.text("server.testResult"), QStringLiteral("✓ 连接成功 · 1.9.4"));
        const QJsonArray sent = f.apiRequests();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().toObject().value("listener").toString(), listener);
        QCOMPARE(SettingsFixture::credentials(sent.first()), QStringLiteral("admin:pw"));
    }

    // A failed sign-out reports its own notice but still turns routing off, while the services
    // list and the choice stay. An address that does not parse even after trimming is signed out
    // locally, with no request to the platform.
    void signOutFailureAndUnparsableAddress() {
        REQUIRE_KEYRING();
        PlatformFixture p;
        QVERIFY(p.start());
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.openLogin());
        QVERIFY(f.fillSignIn(p.base(), "bob", "hunter2"));
        QVERIFY(f.signIn());
        QVERIFY(f.click("platform.service." + PlatformFixture::homeID));
        QVERIFY(f.click("platform.enabled"));

        // The platform fails the sign-out: routing stays off, the list and the choice stay.
        p.platform.pushFault(platformsim::Reply::json(500, "{}"));
        QVERIFY(f.signOut());
        QCOMPARE(f.text("platform.notice"), QStringLiteral("退出失败，请重试。"));
        QCOMPARE(p.requests("/api/logout"), 1);
        QCOMPARE(flag("network.enabled"), QStringLiteral("false"));
        QVERIFY(f.item("platform.service." + PlatformFixture::homeID));
        QCOMPARE(stored("network.selectedService"), PlatformFixture::homeID);

        // An address that does not parse even trimmed: cleared here, the platform not contacted.
        const int before = int(p.platform.server().requests().size());
        QVERIFY(f.type("platform.address", "https://127.0.0.1 :1"));
        QVERIFY(f.signOut());
        QCOMPARE(f.text("platform.notice"), QStringLiteral("已退出平台账号。"));
        QCOMPARE(int(p.platform.server().requests().size()), before);
        QVERIFY(f.item("platform.servicesEmpty"));
        QCOMPARE(stored("network.selectedService"), QString());
    }
};

// The playback environment is prepared both before and after the QGuiApplication is constructed.
// The Basic Quick Controls style is set before any QML loads, then the test object runs through
// qExec.
int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    TestSettingsScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsscreens.moc"
