// The program itself, started as a user starts it, with its window minimised and restored under
// a window manager while the NAS holds its catalog answer: each minimise cancels a catalog round
// that is still waiting, and the program must come through that and end cleanly when closed.
#include "displayclient.h"
#include "nassimprocess.h"
#include "platform/waitfor.h"
#include "privatexserver.h"
#include "skiporfail.h"

#include "core/buildsettings.h"
#include "core/credentialstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using tavori::testing::DisplayClient;

namespace {

const QString serverID = QStringLiteral("7D0E34A2-5B61-4C8F-9A3E-2F1B0C9D8E71");

// The library as the program saves it: one server, the simulator's, no cameras yet.
QByteArray library(const tavori::nassim::NasSimProcess& nas) {
    const QJsonObject server{{"id", serverID},
                             {"name", "家庭 NAS"},
                             {"apiURL", nas.apiBase()},
                             // Never asked: the catalog stays empty while the NAS holds it.
                             {"rtspURL", "rtsp://127.0.0.1:8554"},
                             {"username", "admin"}};
    return QJsonDocument(
               QJsonObject{{"version", 1}, {"servers", QJsonArray{server}}, {"cameras", QJsonArray{}}})
        .toJson(QJsonDocument::Compact);
}

int catalogReads(const tavori::nassim::NasSimProcess& nas) {
    int reads = 0;
    for (const QJsonValue& entry : nas.requests()) {
        const QJsonObject request = entry.toObject();
        reads += request.value("method") == QLatin1String("GET") &&
                 request.value("path") == QLatin1String("/api/catalog");
    }
    return reads;
}

} // namespace

class TestWindowCycles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        xvfb_ = tavori::testing::startPrivateXServer();
        if (xvfb_ && folder_.isValid())
            wm_ = tavori::testing::startWindowManager(folder_.path().toStdString());
    }
    void cleanupTestCase() {
        tavori::testing::endProcess(wm_);
        tavori::testing::endProcess(xvfb_);
    }

    void minimisedAndRestoredWhileTheNasHoldsItsAnswer() {
        if (!xvfb_ || !wm_)
            TAVORI_SKIP_OR_FAIL("no X server with a window manager (Xvfb, twm) on this machine");
        DisplayClient display;
        QVERIFY(display.isConnected());

        tavori::nassim::NasSimProcess nas;
        QString error;
        QVERIFY2(nas.start({"--no-rtsp", "--user", "admin", "--password", "pw"}, &error), qPrintable(error));
        nas.addFault({{"method", "GET"}, {"path", "/api/catalog"}, {"delay", -1}, {"sticky", true}});

        // A normal start from a configuration of its own, with the password in the session's keyring.
        QSettings settings(folder_.filePath(QStringLiteral("config/%1.conf").arg(TAVORI_APP_ID)),
                           QSettings::NativeFormat);
        settings.setValue(QStringLiteral("Tavori.library.v1"), library(nas));
        settings.sync();
        tavori::KeychainCredentialStore keychain(tavori::build::keychainService());
        const QString account = QStringLiteral("server.") + serverID;
        tavori::waitFor(keychain.setPassword(QStringLiteral("pw"), account));
        auto forget = qScopeGuard([&] { tavori::waitFor(keychain.removePassword(account)); });

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder_.filePath(QStringLiteral("config")));
        // Freed memory is overwritten at once, so anything still running on it crashes every time.
        environment.insert(QStringLiteral("MALLOC_PERTURB_"), QStringLiteral("165"));
        environment.insert(QStringLiteral("GLIBC_TUNABLES"), QStringLiteral("glibc.malloc.tcache_count=0"));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(TAVORI_PROGRAM), {});
        QVERIFY2(app.waitForStarted(30000), qPrintable(app.errorString()));
        auto stop = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(10000);
            }
        });

        std::optional<xcb_window_t> window;
        QVERIFY(QTest::qWaitFor(
            [&] {
                window = display.windowOf(app.processId());
                return window.has_value() || app.state() == QProcess::NotRunning;
            },
            120000));
        QVERIFY2(window, "the program showed no window");
        // The first round is under way, and the NAS holds it.
        QVERIFY(QTest::qWaitFor([&] { return catalogReads(nas) >= 1; }, 60000));

        for (int cycle = 1; cycle <= 10; ++cycle) {
            const int reads = catalogReads(nas);
            display.askToMinimise(*window);
            QVERIFY2(QTest::qWaitFor([&] { return display.isMinimised(*window); }, 10000),
                     qPrintable(QStringLiteral("cycle %1: not minimised").arg(cycle)));
            QTest::qWait(100);
            QVERIFY2(app.state() == QProcess::Running,
                     qPrintable(QStringLiteral("ended in cycle %1").arg(cycle)));
            display.askToRestore(*window);
            QVERIFY2(QTest::qWaitFor([&] { return !display.isMinimised(*window); }, 10000),
                     qPrintable(QStringLiteral("cycle %1: not restored").arg(cycle)));
            // Active again: a new round asks the NAS, which holds that one too.
            QVERIFY2(
                QTest::qWaitFor([&] { return catalogReads(nas) > reads || app.state() != QProcess::Running; },
                                30000),
                qPrintable(QStringLiteral("cycle %1: no new catalog round").arg(cycle)));
            QVERIFY2(app.state() == QProcess::Running,
                     qPrintable(QStringLiteral("ended in cycle %1").arg(cycle)));
        }

        display.askToClose(*window);
        QVERIFY2(app.waitForFinished(60000), "the program did not end after its window was closed");
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

private:
    QTemporaryDir folder_;
    pid_t xvfb_ = 0;
    pid_t wm_ = 0;
};

QTEST_GUILESS_MAIN(TestWindowCycles)
#include "tst_windowcycles.moc"
