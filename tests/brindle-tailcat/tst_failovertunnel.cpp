// The failover engine with the real tunnel driver over our NAS-side node: with the LAN route
// refused, the engine reaches the NAS through the tunnel.
#include "../tailcatbridge/peerprocess.h"

#include "platform/waitfor.h"
#include <brindle/network/connectiondirectory.h>
#include <brindle/network/httprouteprobe.h>
#include <brindle/network/keychainstore.h>
#include <brindle/network/networkservice.h>
#include <brindle/tailcat/tailcatdriver.h>
#include <skiporfail.h>

#include <QTest>
#include <QUuid>

using namespace brindle::network;

namespace {

// Hands out one configuration; the platform client behind this seam has its own tests.
class OneConfiguration final : public ConnectionDirectory {
public:
    explicit OneConfiguration(TCConfiguration c) : configuration(std::move(c)) {}
    QCoro::Task<std::optional<TCConfiguration>> cached(QUuid) override { co_return configuration; }
    QCoro::Task<TCConfiguration> refresh(QUuid, tavori::CancelToken) override { co_return configuration; }
    TCConfiguration configuration;
};

} // namespace

class FailoverTunnelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
    }

    void refusedLanFailsOverToTheTunnel() {
        PeerProcess node({TUNNEL_PEER, "node", "--http", "1987"});
        QVERIFY(node.ready());
        const QUuid service = QUuid::createUuid();
        auto store = KeychainStore::create(QStringLiteral("test.tailcat"));
        const QString nameSpace =
            QStringLiteral("failover.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto driver = std::make_shared<brindle::tailcat::TailcatDriver>(store, nameSpace, 1987);
        auto directory = std::make_shared<OneConfiguration>(
            TCConfiguration(service, 1, QString::fromStdString(node["address"])));
        QList<NetworkEvent::Kind> events;
        auto engine =
            NetworkService::create(directory, driver, HTTPRouteProbe::create(QStringLiteral("/api"), 5),
                                   nullptr, [&](NetworkEvent e) { events.append(e.kind); });

        ConnectionConfiguration config;
        config.id = QUuid::createUuid();
        config.direct = {Route(RouteKind::lan, QStringLiteral("http://127.0.0.1:9/"))};
        config.serviceID = service;
        Route route = tavori::waitFor(engine->connect(config));
        QCOMPARE(route.kind, RouteKind::tailcat);
        QUrl url(route.url);
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(httpGet(url.port()).find("tunnel-peer") != std::string::npos);
        QVERIFY(events.contains(NetworkEvent::Kind::connected));

        tavori::waitFor(engine->stop());
        QCOMPARE(driver->currentHandle(), quint64(0));
        tavori::waitFor(store->save(std::nullopt, brindle::tailcat::TailcatDriver::identityKey(
                                                      nameSpace, directory->configuration.service_id)));
    }
};

QTEST_GUILESS_MAIN(FailoverTunnelTest)
#include "tst_failovertunnel.moc"
