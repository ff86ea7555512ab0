// The program itself under a window manager that follows the desktop's window rules (openbox):
// one program per settings file. A second start on the same file ends at once and the running
// window comes to the front; starts on other settings run beside it.
#include "displayclient.h"
#include "privatexserver.h"
#include "skiporfail.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xtest.h>

#include <csignal>
#include <memory>
#include <sys/wait.h>

using tavori::testing::DisplayClient;
using tavori::testing::XcbReply;

namespace {

const QString serverID = QStringLiteral("3B5F0C7E-1A2D-4E6F-8091-A2B3C4D5E6F7");
const QString libraryKey = QStringLiteral("Tavori.library.v1");
const QString appSuite = QStringLiteral(TAVORI_APP_ID);
const QString testSuite = QStringLiteral(TAVORI_APP_ID ".uitests");

// One saved server whose NAS does not answer: the program only shows it.
QByteArray library() {
    const QJsonObject server{{"id", serverID},
                             {"name", "书房 NAS"},
                             {"apiURL", "http://127.0.0.1:9"},
                             {"rtspURL", "rtsp://127.0.0.1:9"},
                             {"username", "admin"}};
    return QJsonDocument(
               QJsonObject{{"version", 1}, {"servers", QJsonArray{server}}, {"cameras", QJsonArray{}}})
        .toJson(QJsonDocument::Compact);
}

QString suiteFile(const QString& config, const QString& suite) {
    return QDir(config).filePath(suite + QStringLiteral(".conf"));
}

void saveLibrary(const QString& config, const QString& suite) {
    QSettings settings(suiteFile(config, suite), QSettings::NativeFormat);
    settings.setValue(libraryKey, library());
    settings.sync();
}

bool holdsTheServer(const QString& config, const QString& suite) {
    QSettings settings(suiteFile(config, suite), QSettings::NativeFormat);
    return settings.value(libraryKey).toByteArray().contains(serverID.toUtf8());
}

// What the window manager says about the desk: the active window and the stacking order.
class Desk : public DisplayClient {
public:
    bool hasWindowManager() {
        return isConnected() && !windows(root(), atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).isEmpty();
    }
    xcb_window_t activeWindow() {
        const QList<xcb_window_t> active = windows(root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        return active.isEmpty() ? xcb_window_t(XCB_WINDOW_NONE) : active.first();
    }
    // Bottom to top.
    QList<xcb_window_t> stacking() {
        return windows(root(), atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    }
    bool isInFront(xcb_window_t window) {
        const QList<xcb_window_t> order = stacking();
        return activeWindow() == window && !order.isEmpty() && order.last() == window;
    }

    // A window of another program as big as the screen.
    xcb_window_t openCover() {
        const xcb_window_t window = xcb_generate_id(connection());
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection())).data;
        xcb_create_window(connection(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        const char title[] = "cover";
        xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof title - 1, title);
        xcb_map_window(connection(), window);
        xcb_flush(connection());
        return window;
    }
    // The user clicks near the screen's bottom right corner, which the cover alone reaches (the
    // program's window is smaller), as a real pointer does: the window manager sees it, and counts
    // it as the user's last input.
    void click() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection())).data;
        const int16_t x = int16_t(screen->width_in_pixels - 20);
        const int16_t y = int16_t(screen->height_in_pixels - 20);
        xcb_test_fake_input(connection(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, x, y, 0);
        xcb_test_fake_input(connection(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, screen->root, 0, 0, 0);
        xcb_test_fake_input(connection(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, screen->root, 0, 0, 0);
        xcb_flush(connection());
    }
    // The user clicks into the window until it is in front: its first map may still be under way.
    bool clickIntoFront(xcb_window_t window) {
        return QTest::qWaitFor(
            [&] {
                click();
                return QTest::qWaitFor([&] { return isInFront(window); }, 1000);
            },
            30000);
    }
    void close(xcb_window_t window) {
        xcb_destroy_window(connection(), window);
        xcb_flush(connection());
    }

private:
    QList<xcb_window_t> windows(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        const XcbReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(connection(),
                                   xcb_get_property(connection(), 0, window, name, type, 0, 4096), nullptr),
            &std::free);
        QList<xcb_window_t> result;
        if (!reply || reply->format != 32)
            return result;
        const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
            result.append(values[i]);
        return result;
    }
};

// A start of the program as a user makes it, on the settings under `config`.
class Start {
public:
    Start(const QString& config, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAVORI_PROGRAM), arguments);
        process_.waitForStarted(30000);
    }
    ~Start() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    QProcess& process() { return process_; }
    bool running() const { return process_.state() == QProcess::Running; }
    bool endedWell() const {
        return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }
    QString outcome() const {
        if (process_.state() != QProcess::NotRunning)
            return QStringLiteral("still running");
        return QStringLiteral("ended with %1 %2")
            .arg(process_.exitStatus() == QProcess::NormalExit ? QStringLiteral("status")
                                                               : QStringLiteral("a crash, signal"))
            .arg(process_.exitCode());
    }

    // Its window once shown, or none if it ended first or showed none in time.
    std::optional<xcb_window_t> waitForWindow(DisplayClient& display, int timeout = 120000) {
        std::optional<xcb_window_t> window;
        const bool settled = QTest::qWaitFor(
            [&] {
                window = display.windowOf(process_.processId());
                return window.has_value() || !running();
            },
            timeout);
        return settled ? window : std::nullopt;
    }

    // Waits for it to end, watching that it never shows a window meanwhile.
    bool endsWithoutAWindow(DisplayClient& display, int timeout = 60000) {
        const qint64 pid = process_.processId();
        bool showed = false;
        const bool ended = QTest::qWaitFor(
            [&] {
                showed = showed || (running() && display.windowOf(pid).has_value());
                return !running();
            },
            timeout);
        return ended && !showed;
    }

private:
    QProcess process_;
};

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        xvfb_ = tavori::testing::startPrivateXServer();
        // openbox gives up at once when its first connection fails ("Failed to open the display"),
        // which a busy machine sometimes makes it meet just after the server's start: start it
        // again then. init() skips (or fails) each case when it never came up.
        for (int attempt = 0; xvfb_ && !wm_ && attempt < 5; ++attempt) {
            const pid_t openbox = tavori::testing::spawnQuiet({"openbox", "--sm-disable"});
            bool ended = false;
            const bool up = QTest::qWaitFor(
                [&] {
                    ended = openbox <= 0 || waitpid(openbox, nullptr, WNOHANG) == openbox;
                    return ended || Desk().hasWindowManager();
                },
                60000);
            if (up && !ended)
                wm_ = openbox;
            else if (!ended)
                tavori::testing::endProcess(openbox);
        }
    }
    void cleanupTestCase() {
        tavori::testing::endProcess(wm_);
        tavori::testing::endProcess(xvfb_);
    }
    void init() {
        if (!xvfb_ || !wm_ || !Desk().hasWindowManager())
            TAVORI_SKIP_OR_FAIL("no X server with a window manager (Xvfb, openbox) on this machine");
        QVERIFY(folder_.isValid());
    }

    void secondStartBringsTheFirstToTheFront_data() {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<QString>("suite");
        QTest::newRow("normal starts") << QStringList{} << QStringList{} << appSuite;
        // The reset of the second start would empty the library the first one shows and keeps.
        QTest::newRow("test suite, then its reset")
            << QStringList{QStringLiteral("--uitest")} << QStringList{QStringLiteral("--uitest-reset")}
            << testSuite;
    }
    void secondStartBringsTheFirstToTheFront() {
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QFETCH(QString, suite);
        const QString config = freshConfig();
        saveLibrary(config, suite);
        DisplayClient display;
        Desk desk;

        Start running(config, first);
        const auto window = running.waitForWindow(display);
        QVERIFY2(window,
                 qPrintable(QStringLiteral("the first start showed no window: ") + running.outcome()));
        QVERIFY(QTest::qWaitFor([&] { return desk.isInFront(*window); }, 30000));

        // The user works in another window meanwhile.
        const xcb_window_t cover = desk.openCover();
        auto closeCover = qScopeGuard([&] { desk.close(cover); });
        QVERIFY2(desk.clickIntoFront(cover), "the other window is not in front");

        Start again(config, second);
        QVERIFY2(again.endsWithoutAWindow(display),
                 qPrintable(QStringLiteral("the second start did not just end: ") + again.outcome()));
        QVERIFY2(again.endedWell(), qPrintable(QStringLiteral("the second start ") + again.outcome()));
        QVERIFY2(QTest::qWaitFor([&] { return desk.isInFront(*window); }, 30000),
                 "the running window did not come to the front");
        QVERIFY(running.running());
        QVERIFY2(holdsTheServer(config, suite), "the saved server is gone");

        display.askToClose(*window);
        QVERIFY2(running.process().waitForFinished(60000),
                 "the program did not end after its window was closed");
        QVERIFY2(running.endedWell(), qPrintable(running.outcome()));
        QVERIFY2(holdsTheServer(config, suite), "the saved server is gone");
    }

    void startsOnOtherSettingsRunBeside_data() {
        QTest::addColumn<bool>("otherFolder");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("another settings folder") << true << QStringList{};
        QTest::newRow("the test suite") << false << QStringList{QStringLiteral("--uitest")};
    }
    void startsOnOtherSettingsRunBeside() {
        QFETCH(bool, otherFolder);
        QFETCH(QStringList, arguments);
        const QString config = freshConfig();
        saveLibrary(config, appSuite);
        DisplayClient display;

        Start running(config, {});
        const auto window = running.waitForWindow(display);
        QVERIFY2(window,
                 qPrintable(QStringLiteral("the first start showed no window: ") + running.outcome()));

        Start beside(otherFolder ? freshConfig() : config, arguments);
        const auto besideWindow = beside.waitForWindow(display);
        QVERIFY2(besideWindow,
                 qPrintable(QStringLiteral("the start beside showed no window: ") + beside.outcome()));
        QVERIFY(running.running());

        display.askToClose(*besideWindow);
        display.askToClose(*window);
        QVERIFY(beside.process().waitForFinished(60000));
        QVERIFY(running.process().waitForFinished(60000));
        QVERIFY2(beside.endedWell(), qPrintable(beside.outcome()));
        QVERIFY2(running.endedWell(), qPrintable(running.outcome()));
    }

    // Two starts in the same instant: one runs, the other hands over to it.
    void startsAtOnceMakeOneProgram() {
        const QString config = freshConfig();
        saveLibrary(config, appSuite);
        DisplayClient display;

        Start one(config, {});
        Start other(config, {});
        QVERIFY(QTest::qWaitFor([&] { return !one.running() || !other.running(); }, 120000));
        Start& ended = one.running() ? other : one;
        Start& kept = one.running() ? one : other;
        QVERIFY2(ended.endedWell(), qPrintable(QStringLiteral("the start that gave way ") + ended.outcome()));
        const auto window = kept.waitForWindow(display);
        QVERIFY2(window,
                 qPrintable(QStringLiteral("the start that runs showed no window: ") + kept.outcome()));

        display.askToClose(*window);
        QVERIFY(kept.process().waitForFinished(60000));
        QVERIFY2(kept.endedWell(), qPrintable(kept.outcome()));
    }

    // A program killed outright leaves its socket file behind: the next start runs all the same
    // and serves the starts after it.
    void aKilledProgramLeavesNothingInTheWay() {
        const QString config = freshConfig();
        saveLibrary(config, appSuite);
        DisplayClient display;
        Desk desk;

        {
            Start killed(config, {});
            QVERIFY2(killed.waitForWindow(display), qPrintable(killed.outcome()));
            ::kill(pid_t(killed.process().processId()), SIGKILL);
            QVERIFY(killed.process().waitForFinished(30000));
        }

        Start next(config, {});
        const auto window = next.waitForWindow(display);
        QVERIFY2(window,
                 qPrintable(QStringLiteral("the start after the kill showed no window: ") + next.outcome()));
        const xcb_window_t cover = desk.openCover();
        auto closeCover = qScopeGuard([&] { desk.close(cover); });
        QVERIFY2(desk.clickIntoFront(cover), "the other window is not in front");

        Start again(config, {});
        QVERIFY2(again.endsWithoutAWindow(display),
                 qPrintable(QStringLiteral("the start after that did not just end: ") + again.outcome()));
        QVERIFY2(again.endedWell(), qPrintable(again.outcome()));
        QVERIFY2(QTest::qWaitFor([&] { return desk.isInFront(*window); }, 30000),
                 "the running window did not come to the front");

        display.askToClose(*window);
        QVERIFY(next.process().waitForFinished(60000));
        QVERIFY2(next.endedWell(), qPrintable(next.outcome()));
    }

private:
    QString freshConfig() {
        const QString path = folder_.filePath(QStringLiteral("config-%1").arg(++configs_));
        QDir().mkpath(path);
        return path;
    }

    QTemporaryDir folder_;
    int configs_ = 0;
    pid_t xvfb_ = 0;
    pid_t wm_ = 0;
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
