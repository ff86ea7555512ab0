// The path observer against interfaces the test makes in a network namespace of its own.
#include "runsync.h"

#include <brindle/network/networkpathobserver.h>

#include <skiporfail.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

using namespace brindle::network;

namespace {
// Splits the arguments on single spaces, so no argument may contain a space. Returns true only if
// ip exits with 0 within 10 s; failing to start or timing out counts as false.
bool ip(const QString& arguments) {
    QProcess process;
    process.start(QStringLiteral("ip"), arguments.split(' '));
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

// The kernel passes a carrier change on to the link's operating state (what "running" reports)
// in deferred work of its own, after `ip` has returned; on a busy machine that work comes late.
// Settled: every link that is up runs exactly when it has a carrier.
bool linksSettled() {
    // Reads the links as JSON from ip -j link show.
    QProcess process;
    process.start(QStringLiteral("ip"),
                  {QStringLiteral("-j"), QStringLiteral("link"), QStringLiteral("show")});
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return false;
    // JSON that does not parse gives an empty array, so the loop is skipped and the links count as
    // settled.
    for (const QJsonValue& value : QJsonDocument::fromJson(process.readAllStandardOutput()).array()) {
        const QJsonObject link = value.toObject();
        const QJsonArray flags = link.value(QStringLiteral("flags")).toArray();
        // Links that are administratively down are ignored, whatever their carrier.
        if (!flags.contains(QStringLiteral("UP")))
            continue;
        const QString state = link.value(QStringLiteral("operstate")).toString();
        // UNKNOWN counts as running because the loopback reports that state instead of UP.
        const bool running = state == QStringLiteral("UP") || state == QStringLiteral("UNKNOWN");
        // A mismatch means a carrier change has not yet reached the operating state: LOWER_UP
        // without running, or running without LOWER_UP.
        if (flags.contains(QStringLiteral("LOWER_UP")) != running)
            return false;
    }
    return true;
}

// Polls linksSettled, passing waitUntil a limit of 10; callers read settings from the kernel only
// after this returns true.
bool settle() {
    return testing::waitUntil(linksSettled, 10);
}

// A tun link held open by this process: it has a carrier, and it is no Ethernet link.
int attachedTun(const char* name) {
    // Returns -1 on either failure: /dev/net/tun will not open, or TUNSETIFF is refused. In the
    // second case the descriptor is closed first.
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq request{};
    // IFF_TUN makes a layer-3 link, which is why it is no Ethernet link. IFF_NO_PI leaves out the
    // packet-information header.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copying at most IFNAMSIZ - 1 bytes leaves the last byte zero from the value-initialised
    // request, so the name stays terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        close(fd);
        return -1;
    }
    // The link lasts while this descriptor stays open; closing it removes tvt0.
    return fd;
}
} // namespace

// Tests PathSignature's change counting and NetworkPathObserver: its one-off read of links and
// routes, and its watch thread with callbacks, signals and overruns. sysfs is a temporary folder
// passed to the observer as its sysfs root, and the tests write device-type entries into it.
class NetworkPathObserverTest : public QObject {
    Q_OBJECT
    QTemporaryDir sysfs;

    // A namespace of our own, made once: only this process and what it starts see the interfaces.
    void ownNetwork() {
        // A second unshare would move the thread into yet another empty namespace, leaving earlier
        // cases' links and state behind.
        static bool made = false;
        if (made)
            return;
        // Making a network namespace needs administrator rights; without them the test is skipped
        // or failed as TAVORI_SKIP_OR_FAIL decides.
        if (unshare(CLONE_NEWNET) != 0)
            TAVORI_SKIP_OR_FAIL("cannot make a network namespace (needs root)");
        // A fresh namespace starts with lo down, and the loopback rows route through lo.
        if (!ip("link set lo up"))
            TAVORI_SKIP_OR_FAIL("the ip command (iproute2) is missing");
        made = true;
    }

private slots:
    // Each int encodes one snapshot; changes counts the calls to changed that return true. The
    // first snapshot is the baseline and is not counted. For example {1, 4, 1} gives 2: wifi to
    // wired, then wired back to wifi.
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
            // changed returns a bool, which adds 0 or 1.
            seen += signature.changed(path);
        }
        QCOMPARE(seen, changes);
        PathSnapshot path;
        path.status = PathSnapshot::Status::satisfied;
        path.wifi = true;
        // The fields' order in the signature is status, wifi, cellular, wired, expensive, each
        // written as true or false, as this case and the usablePath rows show.
        QCOMPARE(path.signature(), QStringLiteral("satisfied-true-false-false-false"));
    }

    // Which links and routes make a usable path, read from the kernel. Each case builds its own
    // links ("tvp0", with its veth peer "tvp1"; "tvt0", a tun link) and removes them afterwards.
    void usablePath_data() {
        QTest::addColumn<QString>("commands"); // ip commands, separated by ";"
        QTest::addColumn<QString>("marker");   // what sysfs shows for tvp0: "", a folder, or "uevent:…"
        QTest::addColumn<QString>("signature");
        // tvp0 gets a carrier because its peer tvp1 is up, plus an address with its subnet route.
        // The trailing ";" is left as an empty piece when the string is used alone.
        const QString veth = QStringLiteral("link add tvp0 type veth peer name tvp1;link set tvp1 up;"
                                            "link set tvp0 up;addr add 10.90.0.2/24 dev tvp0;");
        const QString none = QStringLiteral("unsatisfied-false-false-false-false");
        const QString wired = QStringLiteral("satisfied-false-false-true-false");
        QTest::newRow("default route over a link with a carrier: wired")
            << veth + "route add default dev tvp0"
            << "" << wired;
        QTest::newRow("cable pulled: up without a carrier")
            << veth + "route add default dev tvp0;link set tvp1 down"
            << "" << none;
        QTest::newRow("an address and its subnet route, no default route") << veth << "" << none;
        // A default route outside the main table does not make the path usable.
        QTest::newRow("a default route only in another table")
            << veth + "route add default dev tvp0 table 100"
            << "" << none;
        // A local route is not for forwarding, so even a default one in main leaves the path
        // unsatisfied.
        QTest::newRow("a default route that is not for forwarding")
            << veth + "route add local default dev tvp0 table main"
            << "" << none;
        QTest::newRow("an IPv6 default route alone") << veth + "-6 route add default dev tvp0"
                                                     << "" << wired;
        // A multipath default route counts each of its next hops, so tvp0 makes it wired.
        QTest::newRow("a default route shared with another link")
            << veth + "route add default nexthop dev tvp0 nexthop dev lo"
            << "" << wired;
        // Several default links: the path is usable while any of them is, and uses each kind that carries.
        const QString second = QStringLiteral("link add tvq0 type veth peer name tvq1;link set tvq1 up;"
                                              "link set tvq0 up;addr add 10.92.0.2/24 dev tvq0;");
        // The marker applies only to tvp0, so tvq0, with no sysfs entry, counts as wired. The path
        // stays usable through it while tvp0 has no carrier.
        QTest::newRow("two default links, the preferred one without a carrier")
            << veth + second +
                   "route add default dev tvp0 metric 10;route add default dev tvq0 metric 20;"
                   "link set tvp1 down"
            << "" << wired;
        QTest::newRow("two default links, the other one without a carrier")
            << veth + second +
                   "route add default dev tvp0 metric 10;route add default dev tvq0 metric 20;"
                   "link set tvq1 down"
            << "wireless"
            << "satisfied-true-false-false-false";
        QTest::newRow("two default links, both without a carrier")
            << veth + second +
                   "route add default dev tvp0 metric 10;route add default dev tvq0 metric 20;"
                   "link set tvp1 down;link set tvq1 down"
            << "" << none;
        QTest::newRow("Wi-Fi and wired default links: both")
            << veth + second + "route add default dev tvp0 metric 10;route add default dev tvq0 metric 20"
            << "wireless"
            << "satisfied-true-false-true-false";
        // Cellular comes from tvp0 over IPv4 and wired from tvq0 over IPv6; cellular also makes
        // the path expensive.
        QTest::newRow("cellular and wired default links over both families")
            << veth + second + "route add default dev tvp0;-6 route add default dev tvq0"
            << "uevent:DEVTYPE=wwan"
            << "satisfied-false-true-true-true";
        QTest::newRow("a default route through the loopback") << veth + "route add default dev lo"
                                                              << "" << none;
        // A tun link with a carrier satisfies the path but counts as none of the three kinds.
        QTest::newRow("a link that is no Ethernet: neither Wi-Fi, cellular nor wired")
            << "tun;link set tvt0 up;addr add 10.91.0.2/24 dev tvt0;route add default dev tvt0"
            << ""
            << "satisfied-false-false-false-false";
        QTest::newRow("Wi-Fi by its wireless entry") << veth + "route add default dev tvp0"
                                                     << "wireless"
                                                     << "satisfied-true-false-false-false";
        QTest::newRow("Wi-Fi by its phy80211 entry") << veth + "route add default dev tvp0"
                                                     << "phy80211"
                                                     << "satisfied-true-false-false-false";
        QTest::newRow("Wi-Fi by its device type") << veth + "route add default dev tvp0"
                                                  << "uevent:DEVTYPE=wlan"
                                                  << "satisfied-true-false-false-false";
        QTest::newRow("cellular by its device type, and expensive") << veth + "route add default dev tvp0"
                                                                    << "uevent:DEVTYPE=wwan"
                                                                    << "satisfied-false-true-false-true";
        QTest::newRow("another device type: wired") << veth + "route add default dev tvp0"
                                                    << "uevent:DEVTYPE=vlan" << wired;
    }
    void usablePath() {
        QFETCH(QString, commands);
        QFETCH(QString, marker);
        QFETCH(QString, signature);
        ownNetwork();
        // A fresh sysfs root for each row. tvp0's folder always exists, so a row with no marker
        // has an empty folder.
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("tvp0"));
        if (marker.startsWith("uevent:")) {
            QFile uevent(root.filePath("tvp0/uevent"));
            QVERIFY(uevent.open(QIODevice::WriteOnly));
            // mid(7) drops the seven characters of "uevent:", so "uevent:DEVTYPE=wwan" writes
            // "DEVTYPE=wwan".
            uevent.write(marker.mid(7).toUtf8() + "\nINTERFACE=tvp0\n");
        } else if (!marker.isEmpty()) {
            QVERIFY(QDir(root.path()).mkpath("tvp0/" + marker));
        }
        int tun = -1;
        // Runs on every exit, including a failed QVERIFY. Deleting one end of a veth pair removes
        // its peer too.
        const auto removeLinks = qScopeGuard([&] {
            ip("link del tvp0");
            ip("link del tvq0");
            // Closing the descriptor removes tvt0.
            if (tun >= 0)
                close(tun);
            // Routes through the loopback outlive the case's links.
            ip("route flush table main");
            ip("-6 route flush table main");
        });
        // SkipEmptyParts drops the empty piece after the veth prefix's trailing ";" in rows that
        // use it alone.
        for (const QString& command : commands.split(u';', Qt::SkipEmptyParts)) {
            if (command == QStringLiteral("tun")) {
                tun = attachedTun("tvt0");
                QVERIFY2(tun >= 0, "cannot attach a tun link");
                continue;
            }
            QVERIFY2(ip(command), qPrintable(command));
        }
        // Carrier changes such as "link set tvp1 down" reach the operating state later, so the
        // kernel is read only once it has settled.
        QVERIFY(settle());
        // currentPath reads the kernel once, without starting a watch.
        const auto path = NetworkPathObserver::currentPath(root.path());
        QVERIFY(path);
        QCOMPARE(path->signature(), signature);
    }

    // A path that changes by an IPv6 default route alone is seen: no address or IPv4 route moves.
    void ipv6RouteChangesAreSeen() {
        ownNetwork();
        // With addrgenmode none no link-local IPv6 address appears, so only the IPv6 default route
        // changes the path.
        QVERIFY(ip("link add tv6a0 type veth peer name tv6a1") && ip("link set tv6a0 addrgenmode none") &&
                ip("link set tv6a1 addrgenmode none") && ip("link set tv6a1 up") && ip("link set tv6a0 up") &&
                settle());
        const auto removeLinks = qScopeGuard([] { ip("link del tv6a0"); });
        std::atomic<int> calls = 0;
        NetworkPathObserver observer([&calls] { ++calls; }, sysfs.path());
        QVERIFY(observer.start());
        // 300 ms with no call shows that starting the watch does not call back by itself.
        QTest::qWait(300);
        QCOMPARE(calls.load(), 0);
        QVERIFY(ip("-6 route add default dev tv6a0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 1; }, 5));
        QVERIFY(ip("-6 route del default dev tv6a0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 2; }, 5));
        // With the route gone, no usable default remains.
        QCOMPARE(NetworkPathObserver::currentPath(sysfs.path())->status, PathSnapshot::Status::unsatisfied);
    }

    // A signal that interrupts the watch's wait does not end the watch.
    void interruptedWatchGoesOn() {
        ownNetwork();
        QVERIFY(ip("link add tvsg0 type veth peer name tvsg1") && ip("link set tvsg1 up") &&
                ip("link set tvsg0 up") && settle());
        const auto removeLinks = qScopeGuard([] {
            ip("link del tvsg0");
            ip("route flush table main");
        });
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no restart: the wait ends with EINTR
        struct sigaction previous {};
        // The handler only interrupts; previous keeps the old action for the guard to restore.
        QCOMPARE(sigaction(SIGUSR1, &action, &previous), 0);
        const auto restore = qScopeGuard([&] { sigaction(SIGUSR1, &previous, nullptr); });
        // Each entry under /proc/self/task is a thread id of this process. The difference before
        // and after start gives the watch's thread.
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        };
        const QStringList before = threads();
        std::atomic<int> calls = 0;
        NetworkPathObserver observer([&calls] { ++calls; }, sysfs.path());
        QVERIFY(observer.start());
        QStringList started = threads();
        for (const QString& id : before)
            started.removeAll(id);
        QCOMPARE(started.size(), 1); // the watch's own thread
        QTest::qWait(200);
        for (int i = 0; i < 3; ++i) {
            // tgkill sends SIGUSR1 to that one thread, three times, each interrupting its wait
            // with EINTR.
            QCOMPARE(syscall(SYS_tgkill, getpid(), started.first().toInt(), SIGUSR1), 0);
            QTest::qWait(50);
        }
        // The interruptions alone must not call back.
        QCOMPARE(calls.load(), 0);
        // A real change afterwards still calls back, so the watch survived the interruptions.
        QVERIFY(ip("route add default dev tvsg0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 1; }, 5));
        observer.cancel();
    }

    // More notifications than the watch's socket holds, while its callback runs: the change among
    // them is read afresh once the callback returns, and the watch goes on after the overrun.
    void overrunWatchReadsAfreshAndGoesOn() {
        ownNetwork();
        QVERIFY(ip("link add tvov0 type veth peer name tvov1") && ip("link set tvov1 up") &&
                ip("link set tvov0 up") && ip("link add tvoc0 type veth peer name tvoc1") &&
                ip("link set tvoc1 up") && ip("link set tvoc0 up") && settle());
        // tvoc0 is marked cellular, so a switch to it changes the signature.
        QVERIFY(QDir(sysfs.path()).mkpath("tvoc0"));
        QFile uevent(sysfs.filePath("tvoc0/uevent"));
        QVERIFY(uevent.open(QIODevice::WriteOnly));
        uevent.write("DEVTYPE=wwan\nINTERFACE=tvoc0\n");
        uevent.close();
        const auto removeLinks = qScopeGuard([] {
            ip("link del tvov0");
            ip("link del tvoc0");
            ip("route flush table main");
        });
        std::atomic<int> calls = 0;
        std::promise<void> flooded;
        std::shared_future<void> released = flooded.get_future().share();
        std::atomic<bool> holding = false;
        // The first call blocks until release, so notifications pile up in the watch's socket
        // while the callback runs.
        NetworkPathObserver observer(
            [&] {
                if (++calls == 1) {
                    holding = true;
                    released.wait();
                }
            },
            sysfs.path());
        bool releasedOnce = false;
        // std::exchange makes set_value run at most once; a second set_value on the promise would
        // throw.
        const auto release = [&] {
            if (!std::exchange(releasedOnce, true))
                flooded.set_value();
        };
        // Whatever fails below, the callback returns before the observer is joined.
        const auto releaseAtEnd = qScopeGuard(release);
        QVERIFY(observer.start());
        QTest::qWait(200);
        QVERIFY(ip("route add default dev tvov0"));
        // The flood starts only once the first callback is blocked.
        QVERIFY(testing::waitUntil([&] { return holding.load(); }, 5));
        // Thousands of addresses (each with its local route), then the change that matters.
        QTemporaryDir folder;
        QFile batch(folder.filePath("flood"));
        QVERIFY(batch.open(QIODevice::WriteOnly));
        for (int i = 0; i < 4000; ++i)
            batch.write(
                QStringLiteral("addr add 10.93.%1.%2/32 dev tvov0\n").arg(i / 250).arg(i % 250 + 1).toUtf8());
        batch.close();
        QVERIFY(ip("-batch " + batch.fileName()));
        // The switch to cellular comes after the flood, while the callback is still blocked.
        QVERIFY(ip("route replace default dev tvoc0"));
        release();
        // One more call, not one per flooded notification, and the fresh read sees cellular.
        QVERIFY(testing::waitUntil([&] { return calls.load() == 2; }, 10));
        QCOMPARE(NetworkPathObserver::currentPath(sysfs.path())->signature(),
                 QStringLiteral("satisfied-false-true-false-true"));
        // A further change after the overrun still calls back, so the watch went on.
        QVERIFY(ip("route replace default dev tvov0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 3; }, 10));
        observer.cancel();
    }

    void kernelPaths() {
        ownNetwork();
        // veth pairs: their far ends must be up too for the near ends to have a carrier.
        for (const char* name : {"tvwifi", "tvcell", "tveth"})
            QVERIFY(ip(QStringLiteral("link add ") + name + "0 type veth peer name " + name + "1") &&
                    ip(QStringLiteral("link set ") + name + "1 up"));
        // The kernel's device types as sysfs shows them, for veth links standing in for radios.
        QVERIFY(QDir(sysfs.path()).mkpath("tvwifi0/wireless"));
        // tvcell0's folder is made here; the uevent file below marks it cellular.
        QDir(sysfs.path()).mkpath("tvcell0");
        QFile uevent(sysfs.filePath("tvcell0/uevent"));
        QVERIFY(uevent.open(QIODevice::WriteOnly));
        uevent.write("DEVTYPE=wwan\nINTERFACE=tvcell0\n");
        uevent.close();
        // Only tvwifi0 carries a default route at first, so the path is Wi-Fi alone.
        QVERIFY(ip("link set tvwifi0 up") && ip("addr add 10.77.0.2/24 dev tvwifi0") &&
                ip("route add default dev tvwifi0") && settle());
        auto path = NetworkPathObserver::currentPath(sysfs.path());
        QVERIFY(path);
        QCOMPARE(path->signature(), QStringLiteral("satisfied-true-false-false-false"));

        std::atomic<int> calls = 0;
        NetworkPathObserver observer([&calls] { ++calls; }, sysfs.path());
        QVERIFY(observer.start());
        // No call from starting the watch.
        QTest::qWait(300);
        QCOMPARE(calls.load(), 0);

        QVERIFY(ip("link set tvcell0 up") && settle() && ip("route replace default dev tvcell0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 1; }, 5));
        QCOMPARE(NetworkPathObserver::currentPath(sysfs.path())->signature(),
                 QStringLiteral("satisfied-false-true-false-true"));
        // A new address on the current default link leaves the signature unchanged, so no call
        // follows.
        QVERIFY(ip("addr add 10.78.0.2/24 dev tvcell0"));
        QTest::qWait(300);
        QCOMPARE(calls.load(), 1);

        // tveth0 has no sysfs entry, so this default makes the path wired.
        QVERIFY(ip("link set tveth0 up") && settle() && ip("route replace default dev tveth0"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 2; }, 5));
        // The cable pulled and put back: the link stays up, its carrier goes and comes.
        QVERIFY(ip("link set tveth1 down"));
        // The only default link has lost its carrier, so the path becomes unsatisfied.
        QVERIFY(testing::waitUntil([&] { return calls.load() == 3; }, 5));
        QCOMPARE(NetworkPathObserver::currentPath(sysfs.path())->status, PathSnapshot::Status::unsatisfied);
        QVERIFY(ip("link set tveth1 up"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 4; }, 5));
        // Taking tveth0 administratively down is the fifth change and again leaves no usable path.
        QVERIFY(ip("link set tveth0 down"));
        QVERIFY(testing::waitUntil([&] { return calls.load() == 5; }, 5));
        QCOMPARE(NetworkPathObserver::currentPath(sysfs.path())->status, PathSnapshot::Status::unsatisfied);

        // After cancel, no change calls back, so the count stays at 5.
        observer.cancel();
        QVERIFY(ip("link set tveth0 up") && ip("route replace default dev tvwifi0"));
        QTest::qWait(300);
        QCOMPARE(calls.load(), 5);
    }
};

// Runs without a GUI application; the core event loop serves the waits.
QTEST_GUILESS_MAIN(NetworkPathObserverTest)
#include "tst_networkpathobserver.moc"
