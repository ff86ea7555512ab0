// The installed application: `cmake --install` into a scratch prefix, then the installed copy
// started from there, away from the build tree, as a desktop's menu would start it.
#include "displayclient.h"
#include "skiporfail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <memory>
#include <optional>

namespace {

// The one application ID must match the desktop entry's file name, the icon's file name, its Icon
// and StartupWMClass keys, and the class of the running program's window.
const QString appID = QStringLiteral(TAVORI_APP_ID);

// The build folder comes only from the environment; it is both what cmake installs from and where
// the scratch prefix is made.
QString buildDir() {
    return qEnvironmentVariable("TAVORI_BUILD_DIR");
}

// Where the installed files are, inside the prefix.
const QString programPath = QStringLiteral(TAVORI_INSTALL_BINDIR "/tavori");
const QString bridgePath = QStringLiteral(TAVORI_INSTALL_LIBDIR "/tavori/libtailcatbridge.so");
const QString desktopPath =
    QStringLiteral(TAVORI_INSTALL_DATADIR "/applications/") + appID + QStringLiteral(".desktop");
const QString iconPath =
    QStringLiteral(TAVORI_INSTALL_DATADIR "/icons/hicolor/scalable/apps/") + appID + QStringLiteral(".svg");

// The keys of a desktop entry's main group, as written (no locale variants).
QHash<QString, QString> desktopEntry(const QString& path) {
    // A file that cannot be opened gives an empty hash, so the later comparisons fail on empty
    // values instead of stopping the test run.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QHash<QString, QString> keys;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Each group header switches collection on or off, so keys from later groups such as
        // desktop actions never mix in; a localized key like "Name[fr]" is stored under that exact
        // text, and a repeated key keeps its last value.
        if (line.startsWith(u'['))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.contains(u'=') && !line.startsWith(u'#'))
            keys.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
    }
    return keys;
}

} // namespace

using tavori::testing::DisplayClient;

// initTestCase installs once into prefix_, and every later test reads that same prefix, so they
// all depend on the install having succeeded.
class TestInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!buildDir().isEmpty(), "TAVORI_BUILD_DIR names the build folder");
        QVERIFY(prefix_.isValid());
        QProcess install;
        // Merged channels let the failure message show the installer's output and errors together.
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(TAVORI_CMAKE),
                      {QStringLiteral("--install"), buildDir(), QStringLiteral("--prefix"), prefix_.path()});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 install.readAll().constData());
    }

    // Only the program row asks for the executable bit; the other files need only to exist and be
    // non-empty.
    void installedFiles_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("executable");
        QTest::newRow("program") << programPath << true;
        QTest::newRow("tunnel bridge") << bridgePath << false;
        QTest::newRow("desktop entry") << desktopPath << false;
        QTest::newRow("icon") << iconPath << false;
    }
    void installedFiles() {
        QFETCH(QString, path);
        QFETCH(bool, executable);
        const QFileInfo file(prefix_.filePath(path));
        // The size check also catches a file installed empty.
        QVERIFY2(file.isFile() && file.size() > 0, qPrintable(file.filePath()));
        if (executable)
            QVERIFY(file.isExecutable());
    }

    // The program finds its library beside it, never in the build folder.
    void programIsRelocatable() {
        // readelf -d prints the dynamic section, where the run path must hold an entry relative to
        // $ORIGIN and no absolute path into the build folder.
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), program()});
        QVERIFY(readelf.waitForFinished(30000));
        QCOMPARE(readelf.exitCode(), 0);
        const QString dynamic = QString::fromUtf8(readelf.readAllStandardOutput());
        QVERIFY2(dynamic.contains(QLatin1String("[$ORIGIN/")), qPrintable(dynamic));
        QVERIFY2(!dynamic.contains(buildDir()), qPrintable(dynamic));
    }

    void desktopEntryNamesTheProgramAndIcon() {
        const QString path = prefix_.filePath(desktopPath);
        const QHash<QString, QString> entry = desktopEntry(path);
        QCOMPARE(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Name")), QStringLiteral("Orvane 监控"));
        // Exec may carry arguments such as field codes, so only its first word is compared, and
        // only against the program's bare file name.
        QCOMPARE(entry.value(QStringLiteral("Exec")).section(u' ', 0, 0), QFileInfo(program()).fileName());
        QCOMPARE(entry.value(QStringLiteral("Icon")), appID);
        QCOMPARE(entry.value(QStringLiteral("StartupWMClass")), appID);

        QFile icon(prefix_.filePath(iconPath));
        QVERIFY(icon.open(QIODevice::ReadOnly));
        QXmlStreamReader svg(&icon);
        // The first element must be svg; the loop then reads to the end so that an XML error
        // anywhere in the file is reported.
        QVERIFY(svg.readNextStartElement());
        QCOMPARE(svg.name(), QLatin1String("svg"));
        while (!svg.atEnd())
            svg.readNext();
        QVERIFY2(!svg.hasError(), qPrintable(svg.errorString()));

        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (validator.isEmpty())
            TAVORI_SKIP_OR_FAIL("desktop-file-validate is not installed (package desktop-file-utils)");
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(validator, {path});
        QVERIFY(validate.waitForFinished(30000));
        const QByteArray said = validate.readAll();
        // Warnings fail the test too: the validator must exit with 0 and print nothing.
        QVERIFY2(validate.exitCode() == 0 && said.isEmpty(), said.constData());
    }

    // Started in test mode from an unrelated folder, the program shows its window under the
    // class the desktop entry names, keeps away from the normal settings, and ends cleanly
    // when the window is closed.
    void startsInTestModeAndQuitsOnClose() {
        DisplayClient display;
        if (!display.isConnected())
            TAVORI_SKIP_OR_FAIL("no X display to start the installed program on");
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        // Removing the source, build and library-path variables leaves the run path as the only
        // way to find the bridge library, and the new config home sends any settings into the
        // scratch folder that the last check reads.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("TAVORI_SOURCE_DIR"));
        environment.remove(QStringLiteral("TAVORI_BUILD_DIR"));
        environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), elsewhere.filePath(QStringLiteral("config")));

        QProcess app;
        app.setProcessEnvironment(environment);
        app.setWorkingDirectory(elsewhere.path());
        app.start(program(), {QStringLiteral("--uitest-reset")});
        QVERIFY2(app.waitForStarted(30000), qPrintable(app.errorString()));
        // If any check returns early, the guard kills the program so that no window or process
        // outlives the test.
        auto stopApp = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(10000);
            }
        });

        std::optional<xcb_window_t> window;
        // The wait also ends once the program has exited, so a crash at start shows its error
        // output at once instead of after two minutes.
        const bool shown = QTest::qWaitFor(
            [&] {
                window = display.windowOf(app.processId());
                return window.has_value() || app.state() == QProcess::NotRunning;
            },
            120000);
        QVERIFY2(shown && window, app.readAllStandardError().constData());
        QCOMPARE(display.windowClass(*window), appID);

        // Closing the window must end the process by itself, with a normal exit and code 0.
        display.askToClose(*window);
        QVERIFY2(app.waitForFinished(60000), "the program did not end after its window was closed");
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY2(app.exitCode() == 0, app.readAllStandardError().constData());

        // A normal launch would have seeded the default server into the standard settings.
        const QSettings standard(elsewhere.filePath(QStringLiteral("config/%1.conf").arg(appID)),
                                 QSettings::NativeFormat);
        // The file path follows the config home set above, named after the application ID.
        QVERIFY(!standard.contains(QStringLiteral("Tavori.library.v1")));
    }

private:
    QString program() const { return prefix_.filePath(programPath); }

    // The six X's are replaced with random characters, and the folder is removed when the test
    // object is destroyed.
    QTemporaryDir prefix_{QDir(buildDir()).filePath(QStringLiteral("tst_install.XXXXXX"))};
};

// The test process needs no GUI of its own; it reaches the program's window through DisplayClient.
QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
