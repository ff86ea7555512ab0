// The remote-access coordinator against real peers: the NAS simulator behind a LAN and a WAN
// entry, the platform simulator, and a tunnel to the NAS-side node. Its waits run in virtual
// time; the peers answer in real time, and the clock moves only once the loop sleeps.
#include "outcome.h"
#include "platform/waitfor.h"
#include "remoteaccesspeers.h"

#include "core/credentialstore.h"
#include "core/monitorerror.h"
#include "core/routecheck.h"

#include "platform/urlerror.h"

#include <brindle/network/networkerror.h>
#include <brindle/tailcat/tailcatdriver.h>
#include <skiporfail.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>

#include <sched.h>

using namespace tavori;
using remoteaccess::SocketCensus;

namespace {

const QString checkingLan = QStringLiteral("正在检查局域网入口…");
const QString preparingTunnel = QStringLiteral("正在准备 Tailcat 双端口…");
const QString viaLan = QStringLiteral("已连接 · 局域网 · API / RTSP");
const QString viaWan = QStringLiteral("已连接 · 公网 · API / RTSP");
const QString viaTunnel = QStringLiteral("已连接 · Tailcat · API / RTSP");
const QString authFailed = QStringLiteral("NAS 认证失败，请检查账号密码");
const QString sessionExpired = QStringLiteral("平台会话已过期，请人工重新登录");
const QString unavailable = QStringLiteral("入口暂不可用，将自动重试；可检查平台登录和端口");
const QString chooseNas = QStringLiteral("请选择绑定的 NAS");
const QString switchedOff = QStringLiteral("未启用平台组网");

bool ip(const QString& arguments) {
    QProcess process;
    process.start(QStringLiteral("ip"), arguments.split(' '));
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

// How a route check ended, in one word.
QString checkOutcome(const std::exception_ptr& error) {
    if (!error)
        return QStringLiteral("ok");
    if (isCancellation(error))
        return QStringLiteral("cancelled");
    try {
        std::rethrow_exception(error);
    } catch (const ConnectionError& e) {
        return e.error == QAbstractSocket::ConnectionRefusedError ? QStringLiteral("refused")
                                                                  : QStringLiteral("connection error");
    } catch (const UrlError& e) {
        return e.code == UrlError::Code::timedOut ? QStringLiteral("timedOut") : QStringLiteral("url error");
    } catch (const MonitorError& e) {
        return e.errorCase() == MonitorError::Case::authenticationRequired ? QStringLiteral("auth")
                                                                           : e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// A loopback address of the test's own, so that its listeners on the default RTSP and RTSPS
// ports meet nobody else's: an entry that accepts, one on each default port, a port where
// nothing listens and one that never answers.
struct RtspHosts {
    QHostAddress host;
    QTcpServer open, rtspDefault, rtspsDefault;
    quint16 dead = 0;
    std::unique_ptr<remoteaccess::SilentListener> silent;

    // On a random IPv4 loopback address, or on ::1 (where nothing listens silently).
    bool start(bool ipv6 = false) {
        if (ipv6) {
            host = QHostAddress(QHostAddress::LocalHostIPv6);
            if (!rtspDefault.listen(host, 554) || !rtspsDefault.listen(host, 322) || !open.listen(host))
                return false;
            QTcpServer gone;
            if (!gone.listen(host))
                return false;
            dead = gone.serverPort();
            return true;
        }
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto* random = QRandomGenerator::global();
            host = QHostAddress(QStringLiteral("127.%1.%2.%3")
                                    .arg(random->bounded(64, 250))
                                    .arg(random->bounded(1, 255))
                                    .arg(random->bounded(1, 255)));
            if (rtspDefault.listen(host, 554) && rtspsDefault.listen(host, 322) && open.listen(host))
                break;
            rtspDefault.close();
            rtspsDefault.close();
            open.close();
        }
        if (!open.isListening())
            return false;
        QTcpServer gone;
        if (!gone.listen(host))
            return false;
        dead = gone.serverPort();
        gone.close();
        silent = std::make_unique<remoteaccess::SilentListener>(host);
        return silent->isSilent();
    }
    // Which of the accepting entries took a connection: "open", "554", "322" or "".
    QString reached() {
        QStringList names;
        for (auto [server, name] :
             {std::pair{&open, "open"}, std::pair{&rtspDefault, "554"}, std::pair{&rtspsDefault, "322"}})
            if (server->waitForNewConnection(0) || server->hasPendingConnections())
                names << QString::fromLatin1(name);
        return names.join(u',');
    }
    QString expand(QString rtsp) const {
        rtsp.replace(QStringLiteral("{host6}"), QStringLiteral("[") + host.toString() + QStringLiteral("]"))
            .replace(QStringLiteral("{host}"), host.toString())
            .replace(QStringLiteral("{open}"), QString::number(open.serverPort()))
            .replace(QStringLiteral("{dead}"), QString::number(dead));
        if (silent)
            rtsp.replace(QStringLiteral("{silent}"), QString::number(silent->port()));
        return rtsp;
    }
};

} // namespace

class RemoteAccessTest : public QObject {
    Q_OBJECT

    std::unique_ptr<remoteaccess::Peers> peers;
    std::shared_ptr<remoteaccess::TestClock> clock;
    std::unique_ptr<MonitorStore> store;
    MonitorServer server;
    QStringList statuses;
    QMetaObject::Connection statusWatch;
    SocketCensus baseline;

    MonitorNetwork& network() { return MonitorNetwork::shared(); }
    SettingsStore defaults() { return SettingsStore::standard(); }

    template <typename F>
    bool pass(F start) {
        return remoteaccess::pass(*clock, start);
    }
    bool nextPass() { return remoteaccess::nextPass(*clock); }
    // Nothing of a tunnel attempt left: no loopback listener, no node (its UDP sockets).
    bool nothingOfTheTunnelLeft() {
        const auto within = [&] {
            const SocketCensus now = SocketCensus::now(peers->relayPorts());
            return now.tcpListeners <= baseline.tcpListeners && now.udp <= baseline.udp;
        };
        if (QTest::qWaitFor(within, 10000))
            return true;
        const SocketCensus now = SocketCensus::now(peers->relayPorts());
        qWarning("listeners %d (were %d), udp %d (were %d)", now.tcpListeners, baseline.tcpListeners, now.udp,
                 baseline.udp);
        return false;
    }
    QStringList takeStatuses() { return std::exchange(statuses, {}); }

    // A network namespace of the test's own, with one link that carries the default route; the
    // loopback inside it serves every peer. Made before any thread starts: a thread keeps the
    // namespace it began in, and so do its sockets (the tunnel bridge's among them).
    bool ownNetwork = false;
    bool routed = false;
    bool makeOwnNetwork() {
        return unshare(CLONE_NEWNET) == 0 && ip(QStringLiteral("link set lo up")) &&
               ip(QStringLiteral("link add tvnet0 type veth peer name tvnet1")) &&
               ip(QStringLiteral("link set tvnet1 up")) && ip(QStringLiteral("link set tvnet0 up")) &&
               ip(QStringLiteral("addr add 10.79.0.2/24 dev tvnet0")) &&
               (routed = ip(QStringLiteral("route add default dev tvnet0")));
    }
    // The default route taken away or given back: the path's status changes.
    bool changePath() {
        routed = !routed;
        return ip(routed ? QStringLiteral("route add default dev tvnet0")
                         : QStringLiteral("route del default dev tvnet0"));
    }

    void startPeers(const QStringList& simArguments = {},
                    const std::vector<std::string>& nodeArguments = {}) {
        peers = std::make_unique<remoteaccess::Peers>();
        QVERIFY2(peers->start(simArguments, nodeArguments), qPrintable(peers->error));
        peers->signIn();
        store =
            std::make_unique<MonitorStore>(SettingsStore::suite(QStringLiteral("tst.remoteaccess.library")),
                                           std::make_shared<MemoryCredentialStore>(), false);
        server = MonitorServer();
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("NAS");
        server.apiURL = peers->lanAPI();
        server.rtspURL = peers->lanRTSP();
        server.username = QStringLiteral("admin");
        tavori::waitFor(store->upsertServer(server, QStringLiteral("pw")));
        peers->configure(defaults(), server.id);
        network().setStore(store.get());
        baseline = SocketCensus::now(peers->relayPorts());
    }
    // Remote access armed in the foreground; the first pass runs at once.
    bool arm() {
        baseline = SocketCensus::now(peers->relayPorts());
        return pass([&] { network().setForeground(true); });
    }

private slots:
    void initTestCase() {
        ownNetwork = makeOwnNetwork();
        QStandardPaths::setTestModeEnabled(true);
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
    }
    void init() {
        defaults().wipe();
        clock = std::make_shared<remoteaccess::TestClock>();
        network().setClock(clock);
        statusWatch = connect(&network(), &MonitorNetwork::statusChanged, this,
                              [this] { statuses.append(network().status()); });
    }
    void cleanup() {
        network().setForeground(false);
        disconnect(statusWatch);
        QTest::qWait(50); // the drivers' stops are posted
        network().setStore(nullptr);
        store.reset();
        peers.reset();
        defaults().wipe();
        statuses.clear();
    }

    // LAN, then WAN, then the tunnel, each when the one before went away; back on the LAN once
    // it works again and the recovery policy allows it, never before 60 s after the last commit.
    void fallsBackInOrderAndReturnsToLan() {
        startPeers();
        const qint64 revision = network().revision();
        QVERIFY(arm());
        QCOMPARE(takeStatuses(), QStringList({checkingLan, viaLan}));
        QCOMPARE(network().active()->api, peers->lanAPI());
        QCOMPARE(network().revision(), revision + 1);
        QCOMPARE(network().effective(server).apiURL, peers->lanAPI());

        peers->lanApi->close();
        peers->lanRtsp->close();
        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), QStringList({checkingLan, viaWan}));
        QCOMPARE(network().active(),
                 (MonitorRoutePair{peers->wanAPI(), peers->wanRTSP(), QStringLiteral("公网")}));
        QCOMPARE(network().effective(server).rtspURL, peers->wanRTSP());
        QCOMPARE(network().revision(), revision + 2);

        peers->wanApi->close();
        peers->wanRtsp->close();
        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), QStringList({checkingLan, preparingTunnel, viaTunnel}));
        const MonitorRoutePair tunnel = *network().active();
        QVERIFY(tunnel.api.startsWith(QStringLiteral("http://127.0.0.1:")));
        QVERIFY(tunnel.rtsp.startsWith(QStringLiteral("rtsp://127.0.0.1:")));
        QVERIFY(!tunnel.api.endsWith(u'/') && !tunnel.rtsp.endsWith(u'/'));
        QCOMPARE(network().drivers().size(), size_t(2));
        const auto drivers = network().drivers();
        QVERIFY(drivers[0]->currentHandle() != 0 && drivers[1]->currentHandle() != 0);
        QCOMPARE(network().effective(server).apiURL, tunnel.api);
        const double committedAt = clock->uptime();

        // The LAN is back, but the tunnel stays until the policy allows the return.
        QVERIFY(peers->lanApi->open() && peers->lanRtsp->open());
        while (clock->uptime() + 5.0 < committedAt + 60.0) {
            QVERIFY(nextPass());
            QCOMPARE(network().active(), tunnel);
        }
        QVERIFY(nextPass());
        QCOMPARE(clock->uptime(), committedAt + 60.0);
        QCOMPARE(network().active()->kind, QStringLiteral("局域网"));
        QCOMPARE(takeStatuses(), QStringList({viaLan}));
        QVERIFY(network().drivers().empty());
        // The commit stopped both tunnel drivers.
        QTRY_VERIFY(drivers[0]->currentHandle() == 0 && drivers[1]->currentHandle() == 0);
        QVERIFY(nothingOfTheTunnelLeft());
    }

    // A refused login ends the pass: no WAN entry, no platform, no tunnel.
    void refusedLoginAtLanEndsThePass() {
        startPeers();
        tavori::waitFor(store->upsertServer(server, QStringLiteral("wrong")));
        QVERIFY(arm());
        QCOMPARE(takeStatuses(), QStringList({checkingLan, authFailed}));
        QCOMPARE(peers->wanApi->accepted(), 0);
        QCOMPARE(peers->connectionRequests(), 0);
        QCOMPARE(network().active(), std::nullopt);
    }

    // Settings read by the pass, absent, empty or malformed: each ends with its status, and a
    // failed tunnel attempt leaves nothing behind.
    void settingsDecideTheOutcome_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // "<absent>" removes the key
        QTest::addColumn<bool>("lanWorks");
        QTest::addColumn<QString>("finalStatus");
        QTest::addColumn<bool>("platformAsked");
        const QString absent = QStringLiteral("<absent>");
        QTest::newRow("no server bound") << "network.serverID" << absent << true << chooseNas << false;
        QTest::newRow("server id not uuid text") << "network.serverID"
                                                 << "nas" << true << chooseNas << false;
        QTest::newRow("server not in the store")
            << "network.serverID"
            << "00000000-0000-4000-8000-000000000000" << true << chooseNas << false;
        QTest::newRow("WAN api invalid") << "network.wanAPI"
                                         << "ftp://127.0.0.2:1" << false << unavailable << false;
        QTest::newRow("WAN rtsp empty: straight to the tunnel") << "network.wanRTSP"
                                                                << "" << false << viaTunnel << true;
        QTest::newRow("api port absent is 1987") << "network.apiPort" << absent << false << viaTunnel << true;
        QTest::newRow("api port +1987") << "network.apiPort"
                                        << "+1987" << false << viaTunnel << true;
        QTest::newRow("api port 0") << "network.apiPort"
                                    << "0" << false << unavailable << false;
        QTest::newRow("api port empty") << "network.apiPort"
                                        << "" << false << unavailable << false;
        QTest::newRow("api port letters") << "network.apiPort"
                                          << "19a7" << false << unavailable << false;
        QTest::newRow("api port 65536") << "network.apiPort"
                                        << "65536" << false << unavailable << false;
        QTest::newRow("api port -1") << "network.apiPort"
                                     << "-1" << false << unavailable << false;
        QTest::newRow("api port with a space") << "network.apiPort"
                                               << " 1987" << false << unavailable << false;
        QTest::newRow("rtsp port +") << "network.rtspPort"
                                     << "+" << false << unavailable << false;
        QTest::newRow("rtsp port 18554") << "network.rtspPort"
                                         << "18554" << false << viaTunnel << true;
        QTest::newRow("platform address absent")
            << "network.platformURL" << absent << false << unavailable << false;
        QTest::newRow("platform address not https") << "network.platformURL"
                                                    << "http://127.0.0.1:1" << false << unavailable << false;
        QTest::newRow("service absent")
            << "network.selectedService" << absent << false << unavailable << false;
        QTest::newRow("account absent")
            << "network.platformAccount" << absent << false << unavailable << false;
        QTest::newRow("account with blanks, trimmed as at sign-in") << "network.platformAccount"
                                                                    << " alice\n"
                                                                    << false << viaTunnel << true;
        QTest::newRow("another account: no session") << "network.platformAccount"
                                                     << "bob" << false << sessionExpired << false;
    }
    void settingsDecideTheOutcome() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, lanWorks);
        QFETCH(QString, finalStatus);
        QFETCH(bool, platformAsked);
        startPeers();
        if (!lanWorks) {
            peers->lanApi->close();
            peers->wanApi->close();
        }
        if (value == QStringLiteral("<absent>"))
            defaults().remove(key);
        else
            defaults().setString(key, value);
        QVERIFY(arm());
        QCOMPARE(network().status(), finalStatus);
        QCOMPARE(peers->connectionRequests() > 0, platformAsked);
        if (finalStatus == viaTunnel)
            return;
        QCOMPARE(network().active().has_value(), finalStatus == viaLan);
        QVERIFY(nothingOfTheTunnelLeft());
    }

    // A blank typed around the platform address does not keep the tunnel from the session
    // that sign-in stored under the trimmed address.
    void platformAddressIsTrimmed() {
        startPeers();
        peers->lanApi->close();
        peers->wanApi->close();
        defaults().setString(QStringLiteral("network.platformURL"),
                             QStringLiteral(" ") + peers->platformBase + u'\n');
        QVERIFY(arm());
        QCOMPARE(network().status(), viaTunnel);
    }

    // The tunnel configuration comes from the store when cached, from the platform once when
    // not; a route failure of the tunnel forgets it, so the next attempt asks again.
    void configurationCachedThenRefreshedAfterRouteFailure() {
        startPeers();
        peers->lanApi->close();
        peers->wanApi->close();
        QVERIFY(arm());
        QCOMPARE(network().status(), viaTunnel);
        QCOMPARE(peers->connectionRequests(), 1);

        // The pair is dropped; the next tunnel uses the cached configuration.
        QVERIFY(pass([&] { network().restart(); }));
        QCOMPARE(network().status(), viaTunnel);
        QCOMPARE(peers->connectionRequests(), 1);

        // The node no longer serves the API port: the start fails, a route failure.
        peers->node->command("close 1987");
        QVERIFY(pass([&] { network().restart(); }));
        QCOMPARE(network().status(), unavailable);
        QCOMPARE(network().active(), std::nullopt);
        QVERIFY(nothingOfTheTunnelLeft());
        QCOMPARE(peers->connectionRequests(), 1);

        peers->node->command("open 1987");
        QVERIFY(nextPass());
        QCOMPARE(network().status(), viaTunnel);
        QCOMPARE(peers->connectionRequests(), 2);
    }

    void expiredPlatformSession() {
        startPeers();
        peers->lanApi->close();
        peers->wanApi->close();
        peers->platform->revokeAll();
        QVERIFY(arm());
        QCOMPARE(takeStatuses().join(u','),
                 QStringList({checkingLan, preparingTunnel, sessionExpired}).join(u','));
        QCOMPARE(network().active(), std::nullopt);
        QVERIFY(nothingOfTheTunnelLeft());
    }

    // stop() while the tunnel's check waits for the NAS: the check is cancelled, both drivers
    // stop, no status is written and the cached configuration stays.
    void stopDuringTheTunnelCheck() {
        startPeers();
        peers->lanApi->close();
        peers->wanApi->close();
        peers->sim.addFault({{"path", "/api"}, {"delay", -1}});
        baseline = SocketCensus::now(peers->relayPorts());
        network().setForeground(true);
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto log = peers->sim.requests();
                return !log.isEmpty();
            },
            30000));
        QCOMPARE(network().status(), preparingTunnel);
        network().stop();
        QVERIFY(nothingOfTheTunnelLeft());
        QTest::qWait(100);
        QCOMPARE(network().status(), preparingTunnel);
        QCOMPARE(network().active(), std::nullopt);

        peers->sim.clearFaults();
        QVERIFY(pass([&] { network().restart(); }));
        QCOMPARE(network().status(), viaTunnel);
        QCOMPARE(peers->connectionRequests(), 1); // still cached
    }

    // A settings change while the tunnel is checked: the pass's commit is stale and stops the
    // drivers it was handed; nothing is installed.
    void staleCommitStopsItsDrivers() {
        startPeers();
        peers->lanApi->close();
        peers->wanApi->close();
        peers->sim.addFault({{"path", "/api"}, {"delay", 1}});
        baseline = SocketCensus::now(peers->relayPorts());
        QVERIFY(pass([&] {
            network().setForeground(true);
            QVERIFY(QTest::qWaitFor([&] { return !peers->sim.requests().isEmpty(); }, 30000));
            defaults().setString(QStringLiteral("network.wanRTSP"), QStringLiteral("rtsp://127.0.0.2:1"));
        }));
        QCOMPARE(network().active(), std::nullopt);
        QCOMPARE(network().status(), preparingTunnel);
        QVERIFY(network().drivers().empty());
        QVERIFY(nothingOfTheTunnelLeft());
    }

    // The active pair fails once and works 0.5 s later: the pass ends quietly, without a LAN
    // observation; failing twice runs the fallback while the failing pair stays active.
    void secondLookAfterHalfASecond() {
        startPeers();
        peers->lanApi->close();
        QVERIFY(arm());
        QCOMPARE(network().status(), viaWan);
        QVERIFY(peers->lanApi->open());
        QVERIFY(nextPass());
        const QString lanKey = peers->lanAPI();
        QCOMPARE(network().promotion().successCount(lanKey), 1);
        takeStatuses();
        const qint64 revision = network().revision();

        peers->wanApi->close();
        clock->advance(5.0);
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting(0.5); }, 10000));
        QVERIFY(peers->wanApi->open());
        QVERIFY(pass([&] { clock->advance(0.5); }));
        QCOMPARE(takeStatuses(), QStringList());
        QCOMPARE(network().revision(), revision);
        QCOMPARE(network().promotion().successCount(lanKey), 1);

        peers->wanApi->close();
        clock->advance(5.0);
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting(0.5); }, 10000));
        QVERIFY(pass([&] { clock->advance(0.5); }));
        QCOMPARE(takeStatuses(), QStringList({checkingLan, viaLan}));
    }

    // The route check: the API answers as go2rtc with the server's login, then the RTSP host
    // accepts a TCP connection within 3 s on the port the player will use.
    void routeCheck_data() {
        QTest::addColumn<QString>("rtsp");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reached");
        QTest::newRow("rtsp with its port") << "rtsp://{host}:{open}"
                                            << "pw"
                                            << "ok"
                                            << "open";
        QTest::newRow("rtsp without a port: 554") << "rtsp://{host}/live"
                                                  << "pw"
                                                  << "ok"
                                                  << "554";
        QTest::newRow("rtsps without a port: 322") << "rtsps://{host}"
                                                   << "pw"
                                                   << "ok"
                                                   << "322";
        QTest::newRow("RTSPS in capitals: 322") << "RTSPS://{host}/live"
                                                << "pw"
                                                << "ok"
                                                << "322";
        QTest::newRow("rtsps with its port") << "rtsps://{host}:{open}"
                                             << "pw"
                                             << "ok"
                                             << "open";
        QTest::newRow("API answers, RTSP port refuses") << "rtsp://{host}:{dead}"
                                                        << "pw"
                                                        << "refused"
                                                        << "";
        QTest::newRow("RTSP host silent: 3 s") << "rtsp://{host}:{silent}"
                                               << "pw"
                                               << "timedOut"
                                               << "";
        QTest::newRow("cancelled while connecting") << "rtsp://{host}:{silent}"
                                                    << "pw"
                                                    << "cancelled"
                                                    << "";
        // An IPv6 host is written in brackets; the connection goes to the address inside them.
        QTest::newRow("IPv6 with its port") << "rtsp://{host6}:{open}/live"
                                            << "pw"
                                            << "ok"
                                            << "open";
        QTest::newRow("IPv6 without a port: 554") << "rtsp://{host6}"
                                                  << "pw"
                                                  << "ok"
                                                  << "554";
        QTest::newRow("IPv6 rtsps without a port: 322") << "rtsps://{host6}/live"
                                                        << "pw"
                                                        << "ok"
                                                        << "322";
        QTest::newRow("IPv6, RTSP port refuses") << "rtsp://{host6}:{dead}"
                                                 << "pw"
                                                 << "refused"
                                                 << "";
        QTest::newRow("login refused: no TCP attempt") << "rtsp://{host}:{open}"
                                                       << "wrong"
                                                       << "auth"
                                                       << "";
    }
    void routeCheck() {
        QFETCH(QString, rtsp);
        QFETCH(QString, password);
        QFETCH(QString, outcome);
        QFETCH(QString, reached);
        RtspHosts hosts;
        if (!hosts.start(rtsp.contains(QStringLiteral("{host6}"))))
            TAVORI_SKIP_OR_FAIL("cannot listen on the default RTSP ports of a loopback address (needs root)");
        nassim::NasSimProcess sim;
        QString error;
        QVERIFY2(sim.start({QStringLiteral("--no-rtsp"), QStringLiteral("--user"), QStringLiteral("admin"),
                            QStringLiteral("--password"), QStringLiteral("pw")},
                           &error, remoteaccess::simulatorStartLimitMs),
                 qPrintable(error));
        const MonitorServer bound{QUuid::createUuid(), QStringLiteral("NAS"),
                                  QStringLiteral("http://127.0.0.1:1"), QStringLiteral("rtsp://127.0.0.1:1"),
                                  QStringLiteral("admin")};
        const MonitorRoutePair pair{sim.apiBase(), hosts.expand(rtsp), QStringLiteral("局域网")};

        const SocketCensus before = SocketCensus::now();
        const CancelToken token;
        struct Run {
            bool done = false;
            std::exception_ptr error;
        };
        auto run = std::make_shared<Run>();
        [](MonitorRoutePair pair, MonitorServer server, QString password, std::shared_ptr<Clock> clock,
           CancelToken token, std::shared_ptr<Run> run) -> QCoro::Task<void> {
            try {
                co_await RouteCheck::checked(pair, server, password, clock, token);
            } catch (...) {
                run->error = std::current_exception();
            }
            run->done = true;
        }(pair, bound, password, clock, token, run);

        if (outcome == QStringLiteral("timedOut") || outcome == QStringLiteral("cancelled")) {
            // The API has answered and the connection waits for the silent host.
            QVERIFY(QTest::qWaitFor([&] { return run->done || clock->waiting(RouteCheck::connectTimeout); },
                                    30000));
            QVERIFY(!run->done);
            QTRY_VERIFY(SocketCensus::now().connecting > before.connecting);
            if (outcome == QStringLiteral("timedOut")) {
                clock->advance(RouteCheck::connectTimeout - 0.1);
                QTest::qWait(20);
                QVERIFY(!run->done);
                clock->advance(0.1);
            } else {
                token.cancel();
            }
        }
        QVERIFY(QTest::qWaitFor([&] { return run->done; }, 30000));
        QCOMPARE(checkOutcome(run->error), outcome);
        // The connection is never left behind, whatever the outcome.
        QTRY_COMPARE(SocketCensus::now().connecting, before.connecting);
        if (!reached.isEmpty())
            QTRY_COMPARE(hosts.reached(), reached);
        QCOMPARE(hosts.reached(), reached);
        // The API is asked first in every case.
        QVERIFY(!sim.requests().isEmpty());
    }

    // Switched off, or no longer the stored bound server: `effective` gives the server as it
    // is, while the pair stays active.
    void effectiveSubstitutesOnlyTheBoundStoredServer_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("routed");
        QTest::newRow("the stored bound server") << "none" << true;
        QTest::newRow("remote access switched off") << "switch off" << false;
        QTest::newRow("a binding key edited") << "edit binding" << false;
        QTest::newRow("another user than stored") << "other user" << false;
        QTest::newRow("another API address than stored") << "other api" << false;
        QTest::newRow("another RTSP address than stored") << "other rtsp" << false;
        QTest::newRow("the store gone") << "no store" << false;
        QTest::newRow("after stop()") << "stop" << false;
    }
    void effectiveSubstitutesOnlyTheBoundStoredServer() {
        QFETCH(QString, change);
        QFETCH(bool, routed);
        startPeers();
        peers->lanApi->close();
        QVERIFY(arm());
        QCOMPARE(network().status(), viaWan);
        MonitorServer argument = server;
        if (change == QStringLiteral("switch off"))
            defaults().setBool(QStringLiteral("network.enabled"), false);
        else if (change == QStringLiteral("edit binding"))
            defaults().setString(QStringLiteral("network.rtspPort"), QStringLiteral("18554"));
        else if (change == QStringLiteral("other user"))
            argument.username = QStringLiteral("guest");
        else if (change == QStringLiteral("other api"))
            argument.apiURL = peers->wanAPI();
        else if (change == QStringLiteral("other rtsp"))
            argument.rtspURL = peers->wanRTSP();
        else if (change == QStringLiteral("no store"))
            network().setStore(nullptr);
        else if (change == QStringLiteral("stop"))
            network().stop();
        if (change != QStringLiteral("stop"))
            QVERIFY(network().active().has_value());
        MonitorServer expected = argument;
        if (routed) {
            expected.apiURL = peers->wanAPI();
            expected.rtspURL = peers->wanRTSP();
        }
        QCOMPARE(network().effective(argument), expected);
    }

    // Away from home the catalog's reads and writes follow the route in use, as the video does:
    // with the LAN entry gone, a sync, a save and a delete all reach the NAS over the WAN.
    void catalogRequestsFollowTheActiveRoute() {
        // The one server of this test only: earlier runs' servers would be synced too.
        SettingsStore::suite(QStringLiteral("tst.remoteaccess.library")).wipe();
        startPeers();
        peers->lanApi->close();
        QVERIFY(arm());
        QCOMPARE(network().status(), viaWan);
        tavori::waitFor(store->syncCatalog());
        QCOMPARE(store->catalogStatus(), QStringLiteral("已同步服务端 · 0 路"));
        const CameraSource camera{
            QUuid::createUuid(), QStringLiteral("客厅"),   QString(), true,      SourceKind::go2rtc,
            server.id,           QStringLiteral("living"), QString(), QString(), QString()};
        QCOMPARE(taskOutcome(store->saveSharedCamera(camera, QString(), std::nullopt)), QStringLiteral("OK"));
        QCOMPARE(store->cameras().size(), 1);
        QCOMPARE(taskOutcome(store->removeSharedCamera(store->cameras().first())), QStringLiteral("OK"));
        QVERIFY(store->cameras().isEmpty());
    }

    // A new route context restarts the evaluation: an edited binding key, or an edited address
    // of the bound server while its old LAN entry still answers. The pair is checked anew at the
    // stored addresses and committed under the binding in force.
    void routeContextChangeRestartsTheEvaluation_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("nothing changed") << "none" << false;
        QTest::newRow("a binding key edited") << "binding" << true;
        QTest::newRow("the server's API address edited") << "api" << true;
        QTest::newRow("the server's RTSP address edited") << "rtsp" << true;
        QTest::newRow("the server's name edited") << "name" << false;
    }
    void routeContextChangeRestartsTheEvaluation() {
        QFETCH(QString, change);
        QFETCH(bool, restarts);
        startPeers();
        QVERIFY(arm());
        QCOMPARE(network().status(), viaLan);
        takeStatuses();
        const qint64 revision = network().revision();
        // The WAN entry reaches the same NAS: an edited LAN address that works.
        MonitorServer edited = server;
        if (change == QStringLiteral("binding"))
            defaults().setString(QStringLiteral("network.apiPort"), QStringLiteral("1987"));
        else if (change == QStringLiteral("api"))
            edited.apiURL = peers->wanAPI();
        else if (change == QStringLiteral("rtsp"))
            edited.rtspURL = peers->wanRTSP();
        else if (change == QStringLiteral("name"))
            edited.name = QStringLiteral("NAS 2");
        tavori::waitFor(store->upsertServer(edited));

        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), restarts ? QStringList({checkingLan, viaLan}) : QStringList());
        QCOMPARE(network().revision(), restarts ? revision + 2 : revision);
        QCOMPARE(network().active(),
                 (MonitorRoutePair{edited.apiURL, edited.rtspURL, QStringLiteral("局域网")}));
        QCOMPARE(network().activeBinding(), network().binding());
        QCOMPARE(network().effective(edited), edited);
        QCOMPARE(peers->wanApi->accepted() > 0, change == QStringLiteral("api"));
        QCOMPARE(peers->wanRtsp->accepted() > 0, change == QStringLiteral("rtsp"));
    }

    // A pass that finds no bound server drops the pair it had: the tunnel's listeners and nodes
    // go away with it.
    void noBoundServerStopsTheTunnel_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("unbound") << "unbind";
        QTest::newRow("the bound server deleted") << "delete";
        QTest::newRow("the store gone") << "no store";
    }
    void noBoundServerStopsTheTunnel() {
        QFETCH(QString, change);
        startPeers();
        peers->lanApi->close();
        peers->wanApi->close();
        QVERIFY(arm());
        QCOMPARE(network().status(), viaTunnel);
        const auto drivers = network().drivers();
        QCOMPARE(drivers.size(), size_t(2));
        takeStatuses();
        const qint64 revision = network().revision();
        if (change == QStringLiteral("unbind"))
            defaults().remove(QStringLiteral("network.serverID"));
        else if (change == QStringLiteral("delete"))
            tavori::waitFor(store->removeServer(server.id));
        else
            network().setStore(nullptr);

        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), QStringList({chooseNas}));
        QCOMPARE(network().active(), std::nullopt);
        QCOMPARE(network().revision(), revision + 1);
        QVERIFY(network().drivers().empty());
        QTRY_VERIFY(drivers[0]->currentHandle() == 0 && drivers[1]->currentHandle() == 0);
        QVERIFY(nothingOfTheTunnelLeft());
        QCOMPARE(network().effective(server), server);
        // Passes go on and stay quiet while nothing is bound.
        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), QStringList());
        QCOMPARE(network().revision(), revision + 1);
    }

    // The active pair passes its re-check after a pass that failed: the connected text comes
    // back with one revision increase, which is what restarts the failed tiles; a further
    // passing re-check changes nothing.
    void recheckRestoringTheStatusRaisesTheRevision() {
        startPeers();
        peers->lanApi->close();
        defaults().setString(QStringLiteral("network.apiPort"), QStringLiteral("0")); // no tunnel
        QVERIFY(arm());
        QCOMPARE(network().status(), viaWan);
        const MonitorRoutePair wan = *network().active();
        takeStatuses();
        const qint64 revision = network().revision();

        peers->wanApi->close();
        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), QStringList({checkingLan, preparingTunnel, unavailable}));
        QCOMPARE(network().active(), wan);
        QCOMPARE(network().revision(), revision);

        QVERIFY(peers->wanApi->open());
        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), QStringList({viaWan}));
        QCOMPARE(network().revision(), revision + 1);
        QVERIFY(nextPass());
        QCOMPARE(takeStatuses(), QStringList());
        QCOMPARE(network().revision(), revision + 1);
    }

    // Remote access switched off while a pass prepares the tunnel: whatever that pass meets
    // afterwards (a keychain read without a session, invalid settings), it writes no text over
    // "未启用平台组网".
    void stalePassWritesNoText_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("freshStatus");
        QTest::newRow("no platform session for the account") << "network.platformAccount"
                                                             << "bob" << sessionExpired;
        QTest::newRow("invalid tunnel port") << "network.apiPort"
                                             << "0" << unavailable;
    }
    void stalePassWritesNoText() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, freshStatus);
        startPeers();
        peers->lanApi->close();
        peers->wanApi->close();
        defaults().setString(key, value);
        // The loop and every pass it runs hold the coordinator's clock; once only this test and
        // the coordinator hold it, no pass runs any more.
        const auto idle = [&] { return clock.use_count() <= 2; };
        QVERIFY(idle());

        // As a fresh pass, it ends with its own text.
        QVERIFY(arm());
        QCOMPARE(network().status(), freshStatus);
        network().stop();
        QTRY_VERIFY(idle());
        takeStatuses();

        bool switched = false;
        const auto hook = connect(&network(), &MonitorNetwork::statusChanged, this, [&] {
            if (switched || network().status() != preparingTunnel)
                return;
            switched = true;
            defaults().setBool(QStringLiteral("network.enabled"), false);
            network().restart();
        });
        network().restart();
        QVERIFY(QTest::qWaitFor(idle, 30000));
        disconnect(hook);
        QVERIFY(switched);
        QCOMPARE(takeStatuses(), QStringList({checkingLan, preparingTunnel, switchedOff}));
        QCOMPARE(network().status(), switchedOff);
        QVERIFY(nothingOfTheTunnelLeft());
    }

    // Path changes at 0 s and 0.1 s restart the loop once, 0.15 s after the last one, in the
    // test's own network namespace, whose links the test changes.
    void pathChangesRestartTheLoopOnce() {
        if (!ownNetwork)
            TAVORI_SKIP_OR_FAIL(
                "cannot make a network namespace with links of its own (needs root, iproute2)");

        // LAN only: nothing here needs the platform.
        peers = std::make_unique<remoteaccess::Peers>();
        QVERIFY2(peers->sim.start({QStringLiteral("--user"), QStringLiteral("admin"),
                                   QStringLiteral("--password"), QStringLiteral("pw")},
                                  &peers->error, remoteaccess::simulatorStartLimitMs),
                 qPrintable(peers->error));
        store =
            std::make_unique<MonitorStore>(SettingsStore::suite(QStringLiteral("tst.remoteaccess.library")),
                                           std::make_shared<MemoryCredentialStore>(), false);
        server = MonitorServer();
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("NAS");
        server.apiURL = peers->sim.apiBase();
        server.rtspURL = peers->sim.rtspBase();
        server.username = QStringLiteral("admin");
        tavori::waitFor(store->upsertServer(server, QStringLiteral("pw")));
        defaults().setBool(QStringLiteral("network.enabled"), true);
        defaults().setString(QStringLiteral("network.serverID"), server.id.toString(QUuid::WithoutBraces));
        network().setStore(store.get());
        QVERIFY(arm());
        QCOMPARE(network().status(), viaLan);
        QTest::qWait(300); // the observer's first path is only its baseline
        QCOMPARE(clock->scheduled(0.15), 0);
        const int requests = int(peers->sim.requests().size());

        QVERIFY(changePath());
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting(0.15); }, 5000));
        clock->advance(0.1);
        QVERIFY(changePath());
        QVERIFY(QTest::qWaitFor([&] { return clock->scheduled(0.15) == 2; }, 5000));
        clock->advance(0.1); // the first debounce would have run out by now
        QCOMPARE(int(peers->sim.requests().size()), requests);
        QVERIFY(pass([&] { clock->advance(0.05); }));
        // One pass, re-checking the active LAN pair with one request.
        QCOMPARE(int(peers->sim.requests().size()), requests + 1);
        QCOMPARE(clock->scheduled(0.15), 2);
        QCOMPARE(network().status(), viaLan);

        // The cable pulled: the link stays up without its carrier, and that is a path change.
        QVERIFY(ip(QStringLiteral("link set tvnet1 down")));
        QVERIFY(QTest::qWaitFor([&] { return clock->scheduled(0.15) == 3; }, 5000));
        QVERIFY(ip(QStringLiteral("link set tvnet1 up")));
        QVERIFY(QTest::qWaitFor([&] { return clock->scheduled(0.15) == 4; }, 5000));
    }

    // A path change restarts the loop while the pass waits for an answer that a peer holds
    // back: the pass ends as cancelled. It writes nothing, neither the failure text nor any
    // text of a later step; only the new pass speaks.
    void passCancelledByAPathChangeWritesNothing_data() {
        QTest::addColumn<QString>("held");
        QTest::addColumn<QStringList>("afterChange"); // a text already shown is not written again
        QTest::newRow("the LAN check's API request") << "lan" << QStringList({viaLan});
        QTest::newRow("the WAN check's API request") << "wan" << QStringList({viaWan});
        QTest::newRow("the platform's tunnel configuration")
            << "platform" << QStringList({checkingLan, preparingTunnel, viaTunnel});
        QTest::newRow("the tunnel check's API request")
            << "tunnel" << QStringList({checkingLan, preparingTunnel, viaTunnel});
        QTest::newRow("the active pair's re-check") << "active" << QStringList();
    }
    void passCancelledByAPathChangeWritesNothing() {
        QFETCH(QString, held);
        QFETCH(QStringList, afterChange);
        if (!ownNetwork)
            TAVORI_SKIP_OR_FAIL(
                "cannot make a network namespace with links of its own (needs root, iproute2)");
        startPeers();
        if (held != QStringLiteral("lan") && held != QStringLiteral("active"))
            peers->lanApi->close();
        if (held == QStringLiteral("platform") || held == QStringLiteral("tunnel"))
            peers->wanApi->close();
        if (held == QStringLiteral("active")) {
            QVERIFY(arm());
            QCOMPARE(network().status(), viaLan);
        }
        // Only the next request is held; the ones after it are answered.
        const int simRequests = int(peers->sim.requests().size());
        if (held == QStringLiteral("platform")) {
            platformsim::Reply hang;
            hang.action = platformsim::Reply::Action::hang;
            peers->platform->pushFault(hang);
        } else {
            peers->sim.addFault({{"path", "/api"}, {"delay", -1}});
        }
        takeStatuses();
        if (held == QStringLiteral("active"))
            clock->advance(5.0);
        else
            network().setForeground(true);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return held == QStringLiteral("platform") ? peers->connectionRequests() > 0
                                                          : peers->sim.requests().size() > simRequests;
            },
            30000));
        QTest::qWait(300); // the observer's first path is only its baseline
        QVERIFY(!clock->waiting(5.0));
        takeStatuses();

        QVERIFY(changePath());
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting(0.15); }, 5000));
        QVERIFY(pass([&] { clock->advance(0.15); }));
        QTest::qWait(100); // anything the cancelled pass might still write
        QCOMPARE(takeStatuses(), afterChange);
        if (held == QStringLiteral("tunnel")) {
            // A cancelled check is no route failure: the configuration stays cached.
            QCOMPARE(peers->connectionRequests(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(RemoteAccessTest)
#include "tst_remoteaccess.moc"
