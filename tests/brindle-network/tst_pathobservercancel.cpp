// The path observer cancelled, and destroyed, from inside its own callback, as an owner that
// replaces its observer on a change does. Built with the address sanitizer around the observer,
// so a thread that still touches the freed observer fails the test.
#include "runsync.h"

#include <brindle/network/networkpathobserver.h>

#include <skiporfail.h>

#include <QDir>
#include <QProcess>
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
int openDescriptors() {
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}
} // namespace

class PathObserverCancelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (unshare(CLONE_NEWNET) != 0)
            TAVORI_SKIP_OR_FAIL("cannot make a network namespace (needs root)");
        if (!ip(QStringLiteral("link set lo up")))
            TAVORI_SKIP_OR_FAIL("the ip command (iproute2) is missing");
        QVERIFY(ip(QStringLiteral("link add tvpc0 type veth peer name tvpc1")) &&
                ip(QStringLiteral("link set tvpc1 up")) && ip(QStringLiteral("link set tvpc0 up")) &&
                ip(QStringLiteral("addr add 10.81.0.2/24 dev tvpc0")) &&
                ip(QStringLiteral("route add default dev tvpc0")));
    }

    void cancelledFromTheCallback_data() {
        QTest::addColumn<bool>("destroyThere");
        QTest::newRow("cancelled there, destroyed later") << false;
        QTest::newRow("cancelled and destroyed there") << true;
    }
    void cancelledFromTheCallback() {
        QFETCH(bool, destroyThere);
        QTest::qWait(100);
        const int descriptors = openDescriptors();
        std::atomic<int> calls = 0;
        NetworkPathObserver* observer = nullptr;
        observer = new NetworkPathObserver([&] {
            ++calls;
            observer->cancel();
            if (destroyThere) {
                delete observer;
                observer = nullptr;
            }
        });
        QVERIFY(observer->start());
        QTest::qWait(300); // the first path is only the baseline

        QVERIFY(ip(QStringLiteral("route del default dev tvpc0")));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 1; }, 5));
        QVERIFY(ip(QStringLiteral("route add default dev tvpc0")));
        QTest::qWait(300);
        QCOMPARE(calls.load(), 1);
        delete observer;
        // The thread has ended and let go of its subscription and wake-up descriptor.
        QVERIFY(testing::waitUntil([&] { return openDescriptors() == descriptors; }, 5));
    }
};

QTEST_GUILESS_MAIN(PathObserverCancelTest)
#include "tst_pathobservercancel.moc"
