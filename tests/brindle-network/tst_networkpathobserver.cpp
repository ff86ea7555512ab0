// The path observer against interfaces the test makes in a network namespace of its own.
#include "runsync.h"

#include <brindle/network/networkpathobserver.h>

#include <skiporfail.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>

#include <atomic>

using namespace brindle::network;

namespace {
bool ip(const QString& arguments) {
    QProcess process;
    process.start(QStringLiteral("ip"), arguments.split(' '));
    return process.waitForFinished(10000) && process.exitCode() == 0;
}
} // namespace

class NetworkPathObserverTest : public QObject {
    Q_OBJECT
    QTemporaryDir sysfs;

private slots:
    void signatures_data() {
        QTest::addColumn<QList<int>>(
            "paths"); // bits: 1 wifi, 2 cellular, 4 wired, 8 expensive, 16 unsatisfied
        QTest::addColumn<int>("changes");
        QTest::newRow("first path is the baseline") << QList<int>{1} << 0;
        QTest::newRow("wifi to cellular") << QList<int>{1, 2 | 8} << 1;
        QTest::newRow("repeated path") << QList<int>{2 | 8, 2 | 8, 2 | 8} << 0;
        QTest::newRow("wifi becomes expensive") << QList<int>{1, 1 | 8} << 1;
        QTest::newRow("back and forth") << QList<int>{1, 4, 1} << 2;
        QTest::newRow("lost") << QList<int>{4, 16} << 1;
    }
    void signatures() {
        QFETCH(QList<int>, paths);
        QFETCH(int, changes);
        PathSignature signature;
        int seen = 0;
        for (int bits : paths) {
            PathSnapshot path;
            path.status = bits & 16 ? PathSnapshot::Status::unsatisfied : PathSnapshot::Status::satisfied;
            path.wifi = bits & 1;
            path.cellular = bits & 2;
            path.wired = bits & 4;
            path.expensive = bits & 8;
            seen += signature.changed(path);
        }
        QCOMPARE(seen, changes);
        PathSnapshot path;
        path.status = PathSnapshot::Status::satisfied;
        path.wifi = true;
        QCOMPARE(path.signature(), QStringLiteral("satisfied-true-false-false-false"));
    }

    void kernelPaths() {
        // A namespace of our own: only this thread and what it starts see the interfaces.
        if (unshare(CLONE_NEWNET) != 0)
            TAVORI_SKIP_OR_FAIL("cannot make a network namespace (needs root)");
        if (!ip("link set lo up"))
            TAVORI_SKIP_OR_FAIL("the ip command (iproute2) is missing");
        // veth pairs: their far ends must be up too for the near ends to have a carrier.
        for (const char* name : {"tvwifi", "tvcell", "tveth"})
            QVERIFY(ip(QStringLiteral("link add ") + name + "0 type veth peer name " + name + "1") &&
                    ip(QStringLiteral("link set ") + name + "1 up"));
        // The kernel's device types as sysfs shows them, for veth links standing in for radios.
        QVERIFY(QDir(sysfs.path()).mkpath("tvwifi0/wireless"));
        QDir(sysfs.path()).mkpath("tvcell0");
        QFile uevent(sysfs.filePath("tvcell0/uevent"));
        QVERIFY(uevent.open(QIODevice::WriteOnly));
        uevent.write("DEVTYPE=wwan\nINTERFACE=tvcell0\n");
        uevent.close();
        QVERIFY(ip("link set tvwifi0 up") && ip("addr add 10.77.0.2/24 dev tvwifi0") &&
                ip("route add default dev tvwifi0"));
        auto path = NetworkPathObserver::currentPath(sysfs.path());
        QVERIFY(path);
        QCOMPARE(path->signature(), QStringLiteral("satisfied-true-false-false-false"));

        std::atomic<int> calls = 0;
        NetworkPathObserver observer([&calls] { ++calls; }, sysfs.path());
        QVERIFY(observer.start());
        QTest::qWait(300);
        QCOMPARE(calls.load(), 0);

        QVERIFY(ip("link set tvcell0 up") && ip("route replace default dev tvcell0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 1; }, 5));
        QCOMPARE(NetworkPathObserver::currentPath(sysfs.path())->signature(),
                 QStringLiteral("satisfied-false-true-false-true"));
        QVERIFY(ip("addr add 10.78.0.2/24 dev tvcell0"));
        QTest::qWait(300);
        QCOMPARE(calls.load(), 1);

        QVERIFY(ip("link set tveth0 up") && ip("route replace default dev tveth0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 2; }, 5));
        QVERIFY(ip("link set tveth0 down"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 3; }, 5));
        QCOMPARE(NetworkPathObserver::currentPath(sysfs.path())->status, PathSnapshot::Status::unsatisfied);

        observer.cancel();
        QVERIFY(ip("link set tveth0 up") && ip("route replace default dev tvwifi0"));
        QTest::qWait(300);
        QCOMPARE(calls.load(), 3);
    }
};

QTEST_GUILESS_MAIN(NetworkPathObserverTest)
#include "tst_networkpathobserver.moc"
