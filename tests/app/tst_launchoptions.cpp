/*
 * Table-driven check of LaunchOptions::fromArguments. Each row gives a command line and the
 * expected testMode and resetTestSuite flags. The rows expect --uitest-reset to turn on test mode
 * by itself. They also expect a flag with an attached value, or a flag with a prefix, to set
 * nothing.
 */
#include "app/launchoptions.h"

#include <QTest>

using namespace tavori;

class TestLaunchOptions : public QObject {
    Q_OBJECT

private slots:
    void launchArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("testMode");
        QTest::addColumn<bool>("reset");
        // The program name alone gives neither flag, so the defaults are both false.
        QTest::newRow("normal") << QStringList{"tavori"} << false << false;
        QTest::newRow("uitest") << QStringList{"tavori", "--uitest"} << true << false;
        QTest::newRow("reset") << QStringList{"tavori", "--uitest-reset"} << true << true;
        QTest::newRow("both") << QStringList{"tavori", "--uitest", "--uitest-reset"} << true << true;
        QTest::newRow("with a value") << QStringList{"tavori", "--uitest=1"} << false << false;
        QTest::newRow("prefix") << QStringList{"tavori", "x--uitest"} << false << false;
    }
    void launchArguments() {
        QFETCH(QStringList, arguments);
        const LaunchOptions options = LaunchOptions::fromArguments(arguments);
        QTEST(options.testMode, "testMode");
        QTEST(options.resetTestSuite, "reset");
    }
};

QTEST_GUILESS_MAIN(TestLaunchOptions)
#include "tst_launchoptions.moc"
