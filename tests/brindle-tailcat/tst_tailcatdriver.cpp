// The tunnel driver against the session's real keyring and our NAS-side node.
#include "../tailcatbridge/peerprocess.h"

#include "platform/canceltoken.h"
#include "platform/urlerror.h"
#include "platform/waitfor.h"
#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>
#include <brindle/tailcat/tailcatdriver.h>
#include <skiporfail.h>

#include "tailcatbridge.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <memory>

using namespace brindle::network;
using brindle::tailcat::TailcatDriver;
using brindle::tailcat::TailcatError;

namespace {

template <typename E, typename F>
std::optional<E> thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// Handles come from one counter of the process: the driver's next handle is one past a handle
// made and closed here just before its start.
quint64 nextHandle(const std::string& address) {
    char* key = BRTailcatNewPrivateKey();
    qint32 code = -1;
    const quint64 h = BRTailcatCreateWithPort(address.c_str(), key, 1987, &code);
    BRTailcatFree(key);
    BRTailcatClose(h);
    return h == 0 ? 0 : h + 1;
}

// Whether the bridge still holds a tunnel under the handle.
bool bridgeHolds(quint64 handle) {
    qint32 code = -1;
    return !(BRTailcatState(handle, &code, nullptr) == 4 && code == 3);
}

} // namespace

class TailcatDriverTest : public QObject {
    Q_OBJECT
    QString nameSpace;
    std::shared_ptr<KeychainStore> store;
    const QString service = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");

    QString itemKey() const { return TailcatDriver::identityKey(nameSpace, service); }
    std::optional<QByteArray> item() { return tavori::waitFor(store->load(itemKey())); }
    TCConfiguration config(const std::string& address) const {
        return TCConfiguration(service, 1, QString::fromStdString(address));
    }
    static std::vector<std::string> node(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{TUNNEL_PEER, "node", "--http", "1987"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
        store = KeychainStore::create(QStringLiteral("test.tailcat"));
    }
    void init() { nameSpace = QStringLiteral("ns.") + QUuid::createUuid().toString(QUuid::WithoutBraces); }
    void cleanup() { tavori::waitFor(store->save(std::nullopt, itemKey())); }

    void zeroPortIsRefusedBeforeTheStore() {
        PeerProcess peer(node());
        TailcatDriver driver(store, nameSpace, 0);
        auto e = thrown<NetworkError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
        QVERIFY(e);
        QCOMPARE(e->kind, NetworkError::Kind::invalidConfiguration);
        QCOMPARE(item(), std::nullopt);
        QCOMPARE(driver.currentHandle(), quint64(0));
    }

    void identityIsCreatedOnceCachedAndReadByASecondDriver() {
        PeerProcess peer(node());
        QVERIFY(peer.ready());
        TailcatDriver first(store, nameSpace, 1987);
        QUrl url = tavori::waitFor(first.start(config(peer["address"])));
        QVERIFY(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:[1-9][0-9]*/$"))
                    .match(url.toString())
                    .hasMatch());
        QVERIFY(httpGet(url.port()).find("tunnel-peer") != std::string::npos);
        const auto saved = item();
        QVERIFY(saved);
        QVERIFY(saved->startsWith("tcpriv:"));

        // The second start uses the cached key: with the item gone it neither fails nor rewrites it.
        tavori::waitFor(store->save(std::nullopt, itemKey()));
        QUrl again = tavori::waitFor(first.start(config(peer["address"])));
        QVERIFY(httpGet(again.port()).find("tunnel-peer") != std::string::npos);
        QCOMPARE(item(), std::nullopt);
        QCOMPARE(connectLoopback(url.port()), -1); // the earlier tunnel was replaced

        // A new driver reads the stored identity and makes none of its own.
        tavori::waitFor(store->save(*saved, itemKey()));
        TailcatDriver second(store, nameSpace, 1987);
        QUrl third = tavori::waitFor(second.start(config(peer["address"])));
        QVERIFY(httpGet(third.port()).find("tunnel-peer") != std::string::npos);
        QCOMPARE(item(), saved);
        tavori::waitFor(first.stop());
        QCOMPARE(first.currentHandle(), quint64(0));
    }

    void refusedWarmUpIsARouteFailure() {
        PeerProcess peer(node());
        TailcatDriver driver(store, nameSpace, 4444);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const quint64 handle = nextHandle(peer["address"]);
            QVERIFY(handle != 0);
            auto e =
                thrown<tavori::UrlError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
            QVERIFY(e);
            QCOMPARE(e->code, tavori::UrlError::Code::cannotConnectToHost);
            QCOMPARE(driver.currentHandle(), quint64(0));
            QVERIFY2(!bridgeHolds(handle), "the failed start left its tunnel open");
        }
    }

    void refusedAddressIsARouteFailureToo() {
        TailcatDriver driver(store, nameSpace, 1987);
        auto e = thrown<tavori::UrlError>([&] { tavori::waitFor(driver.start(config("tcAA"))); });
        QVERIFY(e);
        QCOMPARE(e->code, tavori::UrlError::Code::cannotConnectToHost);
    }

    void storedIdentityTheBridgeRefusesIsABridgeError() {
        PeerProcess peer(node());
        tavori::waitFor(store->save(QByteArray("not a key"), itemKey()));
        TailcatDriver driver(store, nameSpace, 1987);
        auto e = thrown<TailcatError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
        QVERIFY(e);
        QCOMPARE(e->kind, TailcatError::Kind::bridge);
        QCOMPARE(e->code, 2);
        QCOMPARE(item(), QByteArray("not a key")); // never replaced
    }

    void storedIdentityThatIsNotTextIsAnIdentityError() {
        PeerProcess peer(node());
        tavori::waitFor(store->save(QByteArray("\xff\xfe\xfd", 3), itemKey()));
        TailcatDriver driver(store, nameSpace, 1987);
        auto e = thrown<TailcatError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
        QVERIFY(e);
        QCOMPARE(e->kind, TailcatError::Kind::identity);
    }

    void cancellingDuringWarmUpEndsAtOnceWithNoHandleLeft() {
        PeerProcess peer(node({"--no-listen-endpoint", "--endpoint", "127.0.0.1:9"}));
        TailcatDriver driver(store, nameSpace, 1987);
        const quint64 handle = nextHandle(peer["address"]);
        QVERIFY(handle != 0);
        tavori::CancelToken token;
        QTimer::singleShot(300, [token] { token.cancel(); });
        QElapsedTimer clock;
        clock.start();
        auto e =
            thrown<tavori::Cancelled>([&] { tavori::waitFor(driver.start(config(peer["address"]), token)); });
        QVERIFY(e);
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(driver.currentHandle(), quint64(0));
        QVERIFY(!bridgeHolds(handle));
    }

    void stopDuringAStartSupersedesIt() {
        PeerProcess peer(node({"--no-listen-endpoint", "--endpoint", "127.0.0.1:9"}));
        TailcatDriver driver(store, nameSpace, 1987);
        const quint64 handle = nextHandle(peer["address"]);
        QVERIFY(handle != 0);
        QTimer::singleShot(300, [&driver] { driver.stop(); });
        QElapsedTimer clock;
        clock.start();
        auto e = thrown<NetworkError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
        QVERIFY(e);
        QCOMPARE(e->kind, NetworkError::Kind::superseded);
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(driver.currentHandle(), quint64(0));
        QVERIFY(!bridgeHolds(handle));
    }

    // The start waits on the keychain for the node identity when stop() comes: it makes no tunnel.
    void stopDuringTheIdentityLoadSupersedesTheStart() {
        PeerProcess peer(node());
        QVERIFY(peer.ready());
        TailcatDriver driver(store, nameSpace, 1987);
        const quint64 handle = nextHandle(peer["address"]);
        QVERIFY(handle != 0);
        auto starting = driver.start(config(peer["address"]));
        driver.stop();
        auto e = thrown<NetworkError>([&] { tavori::waitFor(std::move(starting)); });
        QVERIFY2(e, "the tunnel came up after stop()");
        QCOMPARE(e->kind, NetworkError::Kind::superseded);
        QCOMPARE(nextHandle(peer["address"]), handle + 1); // the driver made no tunnel at all
        QCOMPARE(driver.currentHandle(), quint64(0));
    }

    void newerStartSupersedesAnOlderOne() {
        PeerProcess slow(node({"--no-listen-endpoint", "--endpoint", "127.0.0.1:9"}));
        PeerProcess fast(node());
        TailcatDriver driver(store, nameSpace, 1987);
        std::optional<NetworkError> olderError;
        auto older = [](TailcatDriver& d, TCConfiguration c,
                        std::optional<NetworkError>& out) -> QCoro::Task<void> {
            try {
                co_await d.start(c);
            } catch (const NetworkError& e) {
                out = e;
            }
        }(driver, config(slow["address"]), olderError);
        QTest::qWait(200);
        QUrl url = tavori::waitFor(driver.start(config(fast["address"])));
        tavori::waitFor(std::move(older));
        QVERIFY(olderError);
        QCOMPARE(olderError->kind, NetworkError::Kind::superseded);
        QVERIFY(httpGet(url.port()).find("tunnel-peer") != std::string::npos);
        quint64 h = driver.currentHandle();
        QVERIFY(h != 0);
        qint32 code = -1;
        QCOMPARE(BRTailcatState(h, &code, nullptr), 2);
    }
};

QTEST_GUILESS_MAIN(TailcatDriverTest)
#include "tst_tailcatdriver.moc"
