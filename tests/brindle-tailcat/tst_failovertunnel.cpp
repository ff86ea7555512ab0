// The failover engine with the real tunnel driver over our NAS-side node, in virtual time: with
// the LAN route refused, the engine reaches the NAS through the tunnel; a failed connection leaves
// no tunnel up; a tunnel route that failed is replaced by a new warm-up; and the standby backs
// off after failures as the tunnel's answers say.
#include "../brindle-network/enginefixture.h"
#include "../tailcatbridge/peerprocess.h"

#include "platform/waitfor.h"
#include <brindle/network/connectiondirectory.h>
#include <brindle/network/httprouteprobe.h>
#include <brindle/network/keychainstore.h>
#include <brindle/network/networkservice.h>
#include <brindle/tailcat/tailcatdriver.h>
#include <skiporfail.h>
#include <tailcatbridge.h>

#include <QTest>
#include <QUuid>

using namespace brindle::network;
using platformsim::HttpServer;
using platformsim::Reply;

namespace {

// Hands out one configuration; the platform client behind this seam has its own tests.
// Counts the calls: every warm-up asks for the cached configuration first. Each answer is a
// copy: co_return moves what it names, and a member handed out so would be empty the next time.
class OneConfiguration final : public ConnectionDirectory {
public:
    explicit OneConfiguration(TCConfiguration c) : configuration(std::move(c)) {}
    QCoro::Task<std::optional<TCConfiguration>> cached(QUuid) override {
        ++cachedCalls;
        co_return TCConfiguration(configuration);
    }
    QCoro::Task<TCConfiguration> refresh(QUuid, tavori::CancelToken) override {
        ++refreshCalls;
        co_return TCConfiguration(configuration);
    }
    TCConfiguration configuration;
    int cachedCalls = 0;
    int refreshCalls = 0;
};

// A readiness test that refuses one address with an error that permits no failover.
class RefuseOne final : public RouteReadiness {
public:
    explicit RefuseOne(QString url) : refused(std::move(url)) {}
    QCoro::Task<void> prepare(Route route, tavori::CancelToken token) override {
        token.throwIfCancelled();
        if (route.url == refused)
            throw NetworkError::http(403);
        co_return;
    }
    QString refused;
};

// A node with its own identity and UDP port when given, as the NAS keeps them across restarts.
std::vector<std::string> nodeArguments(const std::string& privateKey = {}, const std::string& udpPort = {}) {
    std::vector<std::string> args{TUNNEL_PEER, "node", "--http", "1987"};
    if (!privateKey.empty())
        args.insert(args.end(), {"--private", privateKey});
    if (!udpPort.empty())
        args.insert(args.end(), {"--listen", "127.0.0.1:" + udpPort});
    return args;
}

std::string newNodeKey() {
    char* key = BRTailcatNewPrivateKey();
    std::string text(key);
    BRTailcatFree(key);
    return text;
}

char eventName(const NetworkEvent& event) {
    switch (event.kind) {
    case NetworkEvent::Kind::connected:
        return "LWT"[int(event.route)];
    case NetworkEvent::Kind::connecting:
        return 'c';
    case NetworkEvent::Kind::failed:
        return 'f';
    case NetworkEvent::Kind::stopped:
        return 's';
    default:
        return '?';
    }
}

QString describe(const std::exception_ptr& error) {
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        return QStringLiteral("NetworkError %1").arg(int(e.kind));
    } catch (const tavori::UrlError& e) {
        return QStringLiteral("UrlError %1").arg(int(e.code));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("another error");
    }
}

bool answersThroughTunnel(const QUrl& url) {
    return httpGet(url.port()).find("tunnel-peer") != std::string::npos;
}

} // namespace

class FailoverTunnelTest : public QObject {
    Q_OBJECT

    std::shared_ptr<KeychainStore> store;
    QString nameSpace;
    const QUuid service = QUuid::createUuid();
    std::shared_ptr<brindle::tailcat::TailcatDriver> driver;
    std::shared_ptr<OneConfiguration> directory;
    std::shared_ptr<tavori::ManualClock> clock;
    QByteArray events;

    std::shared_ptr<NetworkService> engine(std::shared_ptr<RouteReadiness> readiness = nullptr,
                                           double probeTimeout = 5) {
        return NetworkService::create(
            directory, driver, HTTPRouteProbe::create(QStringLiteral("/api"), probeTimeout),
            std::move(readiness), [this](NetworkEvent e) { events += eventName(e); }, clock);
    }
    TCConfiguration configurationOf(const PeerProcess& node) const {
        return TCConfiguration(service, 1, QString::fromStdString(node["address"]));
    }
    ConnectionConfiguration connection(QList<Route> direct) const {
        return ConnectionConfiguration{QUuid::createUuid(), std::move(direct), service};
    }
    template <typename T>
    T run(QCoro::Task<T> task) {
        testing::Pending<T> pending(std::move(task));
        if (!testing::drive(*clock, [&] { return pending.done(); }))
            throw std::runtime_error("engine call did not finish");
        return pending.get();
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
        store = KeychainStore::create(QStringLiteral("test.tailcat"));
    }
    void init() {
        nameSpace = QStringLiteral("failover.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        driver = std::make_shared<brindle::tailcat::TailcatDriver>(store, nameSpace, 1987);
        directory = std::make_shared<OneConfiguration>(TCConfiguration(service, 1, QString()));
        clock = std::make_shared<tavori::ManualClock>();
        events.clear();
    }
    void cleanup() {
        tavori::waitFor(driver->stop());
        tavori::waitFor(store->save(std::nullopt, brindle::tailcat::TailcatDriver::identityKey(
                                                      nameSpace, service.toString(QUuid::WithoutBraces))));
    }

    void refusedLanFailsOverToTheTunnel() {
        PeerProcess node(nodeArguments());
        QVERIFY(node.ready());
        directory->configuration = configurationOf(node);
        auto e = engine();
        const Route route =
            run(e->connect(connection({Route(RouteKind::lan, QStringLiteral("http://127.0.0.1:9/"))})));
        QCOMPARE(route.kind, RouteKind::tailcat);
        QUrl url(route.url);
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(answersThroughTunnel(url));
        QCOMPARE(events, QByteArray("cT"));

        run(e->stop());
        QCOMPARE(driver->currentHandle(), quint64(0));
        QCOMPARE(events, QByteArray("cTs"));
    }

    // A connection that fails while it is still the current one leaves no route and no tunnel:
    // the tunnel route it started from is dropped and the standby warm-up stopped.
    void failedConnectionLeavesNoRouteAndNoTunnel_data() {
        QTest::addColumn<bool>("cancelled"); // cancelled while racing; else the readiness test refuses LAN
        QTest::newRow("cancelled while racing") << true;
        QTest::newRow("LAN route refused by the readiness test") << false;
    }
    void failedConnectionLeavesNoRouteAndNoTunnel() {
        QFETCH(bool, cancelled);
        PeerProcess node(nodeArguments());
        QVERIFY(node.ready());
        directory->configuration = configurationOf(node);
        Reply lanReply{503};
        HttpServer lan([&lanReply](const platformsim::Request&) { return lanReply; });
        QVERIFY(lan.listen(QHostAddress::LocalHost));
        const Route lanRoute(RouteKind::lan, QString::fromLatin1(lan.origin()) + "/");
        auto e = engine(cancelled ? nullptr : std::make_shared<RefuseOne>(lanRoute.url));
        const auto c = connection({lanRoute});

        const Route tunnelRoute = run(e->connect(c));
        QCOMPARE(tunnelRoute.kind, RouteKind::tailcat);
        QVERIFY(answersThroughTunnel(QUrl(tunnelRoute.url)));

        tavori::CancelToken token;
        if (cancelled)
            lanReply.action = Reply::Action::hang;
        else
            lanReply = Reply{204};
        testing::Pending<Route> second(e->connect(c, token));
        if (cancelled) {
            QVERIFY(testing::waitUntil([&] { return lan.hanging() == 1; }));
            token.cancel();
        }
        QVERIFY(testing::drive(*clock, [&] { return second.done(); }));
        lan.releaseHanging();
        QVERIFY(second.error());
        QCOMPARE(events, QByteArray("cTcf"));
        QCOMPARE(e->currentRoute(), std::nullopt);
        QCOMPARE(driver->currentHandle(), quint64(0));
        QCOMPARE(connectLoopback(QUrl(tunnelRoute.url).port()), -1);
    }

    // The tunnel route fails its check and its re-check once the node behind it is gone; the
    // reconnection makes a new warm-up with the configuration of the node that replaced it,
    // instead of handing back the old tunnel.
    void failedTunnelRouteIsReplacedByANewWarmUp() {
        auto first = std::make_unique<PeerProcess>(nodeArguments());
        QVERIFY(first->ready());
        directory->configuration = configurationOf(*first);
        auto e = engine(nullptr, 2);
        const auto c = connection({});
        const Route before = run(e->connect(c));
        QVERIFY(answersThroughTunnel(QUrl(before.url)));

        PeerProcess second(nodeArguments());
        QVERIFY(second.ready());
        directory->configuration = configurationOf(second);
        first.reset();
        testing::Pending<Route> recovery(e->recover(c));
        QVERIFY(testing::drive(*clock, [&] { return recovery.done(); }));
        QVERIFY2(!recovery.error(), qPrintable("recovery failed: " + describe(recovery.error())));
        const Route after = recovery.get();
        QCOMPARE(after.kind, RouteKind::tailcat);
        QVERIFY(after.url != before.url);
        QVERIFY(answersThroughTunnel(QUrl(after.url)));
        QCOMPARE(events, QByteArray("cTcT"));
        QCOMPARE(e->currentRoute(), after);
    }

    // The NAS's node goes away and comes back as the same node: restarted on its key and UDP
    // port, or its service port closed and opened again. The configuration stays the one the
    // directory handed out first, and the engine reaches the node through it again.
    void sameNodeIsReachedAgain_data() {
        QTest::addColumn<bool>("restart"); // else the service port is closed and opened again
        QTest::newRow("node restarted on its key and port") << true;
        QTest::newRow("port closed and opened again") << false;
    }
    void sameNodeIsReachedAgain() {
        QFETCH(bool, restart);
        const std::string key = newNodeKey();
        auto node = std::make_unique<PeerProcess>(nodeArguments(key));
        QVERIFY(node->ready());
        const std::string udpPort = (*node)["udp"];
        directory->configuration = configurationOf(*node);
        const TCConfiguration handedOut = directory->configuration;
        auto e = engine(nullptr, 2);
        const auto c = connection({});
        const Route before = run(e->connect(c));
        QVERIFY(answersThroughTunnel(QUrl(before.url)));

        if (restart) {
            node.reset();
            node = std::make_unique<PeerProcess>(nodeArguments(key, udpPort));
            QVERIFY(node->ready());
            QCOMPARE((*node)["udp"], udpPort);
        } else {
            // While the port is closed every warm-up is refused and the recovery fails.
            node->command("close 1987");
            testing::Pending<Route> closed(e->recover(c));
            QVERIFY(testing::drive(*clock, [&] { return closed.done(); }));
            QVERIFY(closed.error());
            QCOMPARE(events, QByteArray("cTcf"));
            QCOMPARE(e->currentRoute(), std::nullopt);
            node->command("open 1987");
        }
        testing::Pending<Route> recovery(e->recover(c));
        QVERIFY(testing::drive(*clock, [&] { return recovery.done(); }));
        QVERIFY2(!recovery.error(), qPrintable("recovery failed: " + describe(recovery.error())));
        const Route after = recovery.get();
        QCOMPARE(after.kind, RouteKind::tailcat);
        QVERIFY(answersThroughTunnel(QUrl(after.url)));
        QCOMPARE(events, QByteArray(restart ? "cTcT" : "cTcfcT"));
        QCOMPARE(e->currentRoute(), after);
        QCOMPARE(directory->configuration.tc, handedOut.tc);
    }

    // A warm-up that succeeds clears the failures before it: while the configuration leads to a
    // node that does not serve the port, the standby fails and waits 60 s; led to one that does,
    // the retry succeeds; led back, the next failure waits 60 s again, not twice as long.
    void standbySuccessClearsFailures() {
        PeerProcess serving(nodeArguments());
        PeerProcess elsewhere({TUNNEL_PEER, "node", "--http", "1988"});
        QVERIFY(serving.ready() && elsewhere.ready());
        directory->configuration = configurationOf(elsewhere);
        HttpServer lan([](const platformsim::Request&) { return Reply{204}; });
        QVERIFY(lan.listen(QHostAddress::LocalHost));
        auto e = engine();
        const auto c = connection({Route(RouteKind::lan, QString::fromLatin1(lan.origin()) + "/")});
        QCOMPARE(run(e->connect(c)).kind, RouteKind::lan);
        QVERIFY(testing::drive(*clock, [&] { return e->standbyFailed(); }));
        QCOMPARE(e->standbyFailures(), 1);
        QCOMPARE(e->standbyRetryAt(), clock->uptime() + 60);

        directory->configuration = configurationOf(serving);
        clock->advance(60);
        e->maintainStandby(c);
        QVERIFY(testing::waitUntil([&] { return e->standbyFailures() == 0; }, 20));
        QVERIFY(driver->currentHandle() != 0);

        directory->configuration = configurationOf(elsewhere);
        run(e->stop());
        QCOMPARE(run(e->connect(c)).kind, RouteKind::lan);
        QVERIFY(testing::drive(*clock, [&] { return e->standbyFailed(); }));
        QCOMPARE(e->standbyFailures(), 1);
        QCOMPARE(e->standbyRetryAt(), clock->uptime() + 60);
    }

    // A stored identity that is not text fails every start the same way: the standby is never
    // retried, however long the engine keeps its LAN route.
    void standbyErrorWithoutFailoverIsNotRetried() {
        PeerProcess node(nodeArguments());
        QVERIFY(node.ready());
        directory->configuration = configurationOf(node);
        tavori::waitFor(store->save(
            QByteArray("\xff\xfe\xfd", 3),
            brindle::tailcat::TailcatDriver::identityKey(nameSpace, service.toString(QUuid::WithoutBraces))));
        HttpServer lan([](const platformsim::Request&) { return Reply{204}; });
        QVERIFY(lan.listen(QHostAddress::LocalHost));
        auto e = engine();
        const auto c = connection({Route(RouteKind::lan, QString::fromLatin1(lan.origin()) + "/")});
        QCOMPARE(run(e->connect(c)).kind, RouteKind::lan);
        QVERIFY(testing::drive(*clock, [&] { return e->standbyFailed(); }));
        QVERIFY(std::isinf(e->standbyRetryAt()));
        for (double wait : {60.0, 240.0, 1000.0}) {
            clock->advance(wait);
            e->maintainStandby(c);
            testing::settle(200);
        }
        QCOMPARE(directory->cachedCalls, 1);
        QCOMPARE(directory->refreshCalls, 0);
        QCOMPARE(e->standbyFailures(), 1);
        QCOMPARE(driver->currentHandle(), quint64(0));
        QCOMPARE(e->currentRoute(), c.direct.first());
    }
};

QTEST_GUILESS_MAIN(FailoverTunnelTest)
#include "tst_failovertunnel.moc"
