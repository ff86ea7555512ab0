#include "core/monitornetwork.h"
#include "core/monitorstore.h"

#include <QStandardPaths>
#include <QTest>

using namespace tavori;

class TestMonitorNetwork : public QObject {
    Q_OBJECT

    SettingsStore standard() { return SettingsStore::standard(); }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() { standard().wipe(); }

    void startsDisabled() {
        auto& network = MonitorNetwork::shared();
        QCOMPARE(&network, &MonitorNetwork::shared());
        QCOMPARE(network.status(), QStringLiteral("未启用平台组网"));
        QCOMPARE(network.revision(), 0);
        QCOMPARE(network.active(), std::nullopt);
        QVERIFY(!network.isEnabled());
    }

    void bindingUsesRawValues() {
        auto& network = MonitorNetwork::shared();
        QCOMPARE(network.binding(), QStringLiteral("|#||#||#||#||#||#||#|"));
        auto defaults = standard();
        defaults.setString(QStringLiteral("network.apiPort"), QStringLiteral("1987"));
        const QString withPort = network.binding();
        QCOMPARE(withPort, QStringLiteral("|#||#||#||#|1987|#||#||#|"));
        defaults.setString(QStringLiteral("network.platformURL"), QStringLiteral("https://p"));
        defaults.setString(QStringLiteral("network.wanRTSP"), QStringLiteral("rtsp://w"));
        QCOMPARE(network.binding(), QStringLiteral("https://p|#||#||#||#|1987|#||#||#|rtsp://w"));
    }

    void serverIDParsesStrictly_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper") << "D74EED68-B63A-4696-86E3-040B81277581" << true;
        QTest::newRow("lower") << "d74eed68-b63a-4696-86e3-040b81277581" << true;
        QTest::newRow("braces") << "{D74EED68-B63A-4696-86E3-040B81277581}" << false;
        QTest::newRow("no hyphens") << "D74EED68B63A469686E3040B81277581" << false;
        QTest::newRow("empty") << "" << false;
    }
    void serverIDParsesStrictly() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        standard().setString(QStringLiteral("network.serverID"), text);
        const auto id = MonitorNetwork::shared().serverID();
        QCOMPARE(id.has_value(), valid);
        if (valid)
            QCOMPARE(*id, MonitorStore::defaultServerID());
    }

    void effectivePassesServersThrough_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("boundID");
        QTest::newRow("remote access off, bound") << false << "D74EED68-B63A-4696-86E3-040B81277581";
        QTest::newRow("on, bound, no active pair") << true << "D74EED68-B63A-4696-86E3-040B81277581";
        QTest::newRow("on, bound to another server") << true << "00000000-0000-4000-8000-000000000000";
        QTest::newRow("on, not uuid text") << true << "nas";
    }
    void effectivePassesServersThrough() {
        QFETCH(bool, enabled);
        QFETCH(QString, boundID);
        auto defaults = standard();
        defaults.setBool(QStringLiteral("network.enabled"), enabled);
        defaults.setString(QStringLiteral("network.serverID"), boundID);
        MonitorStore store(SettingsStore::suite(QStringLiteral("tst.network.library")),
                           std::make_shared<MemoryCredentialStore>(), false);
        auto& network = MonitorNetwork::shared();
        network.setStore(&store);
        const MonitorServer server = MonitorStore::defaultServer();
        QCOMPARE(network.isEnabled(), enabled);
        QCOMPARE(network.effective(server), server);
        network.setStore(nullptr);
    }

    void storeIsHeldWeakly() {
        auto& network = MonitorNetwork::shared();
        {
            MonitorStore store(SettingsStore::suite(QStringLiteral("tst.network.library")),
                               std::make_shared<MemoryCredentialStore>(), false);
            network.setStore(&store);
            QCOMPARE(network.store(), &store);
        }
        QCOMPARE(network.store(), nullptr);
    }
};

QTEST_GUILESS_MAIN(TestMonitorNetwork)
#include "tst_monitornetwork.moc"
