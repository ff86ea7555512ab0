// The tunnel driver against the session's real keyring and our NAS-side node.
#include "../tailcatbridge/peerprocess.h"

#include "platform/canceltoken.h"
#include "platform/secretservice.h"
#include "platform/urlerror.h"
#include "platform/waitfor.h"
#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>
#include <brindle/tailcat/tailcatdriver.h>
#include <skiporfail.h>

#include "tailcatbridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <cstdlib>
#include <memory>

using namespace brindle::network;
using brindle::tailcat::TailcatDriver;
using brindle::tailcat::TailcatError;

namespace {

// Runs f and returns a copy of an E it throws. Any other exception, or none at all, gives nullopt,
// so a test can check an error's kind or code and also that one was thrown.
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
    // A fresh key for each probe, so the probe tunnel never shares an identity with the driver's.
    char* key = BRTailcatNewPrivateKey();
    qint32 code = -1;
    // Creating and closing a tunnel here takes one handle from the shared counter. That is how the
    // tests predict the handle the driver's next start will use.
    const quint64 h = BRTailcatCreateWithPort(address.c_str(), key, 1987, &code);
    BRTailcatFree(key);
    BRTailcatClose(h);
    // Zero means the probe could not be created, so the tests give no prediction and assert that
    // the result is nonzero.
    return h == 0 ? 0 : h + 1;
}

// Whether the bridge still holds a tunnel under the handle.
bool bridgeHolds(quint64 handle) {
    qint32 code = -1;
    // Only this one state and code pair counts as released. Any other answer, including other
    // failures, is taken as the bridge still holding the tunnel.
    return !(BRTailcatState(handle, &code, nullptr) == 4 && code == 3);
}

bool shell(const QString& command) {
    // The subshell puts the redirection over the whole command, including any chain joined by &&.
    // Output is discarded, and only exit status 0 counts as success.
    return std::system((QStringLiteral("(") + command + QStringLiteral(") >/dev/null 2>&1"))
                           .toLocal8Bit()
                           .constData()) == 0;
}

// The 32 bytes of a key text ("tcpriv:" or "tcnode:" and 64 hex digits) in WireGuard's base64.
QString wgBase64(const QByteArray& keyText) {
    // The hex digits after the first colon are decoded; a text without a colon is decoded whole.
    return QString::fromLatin1(QByteArray::fromHex(keyText.mid(keyText.indexOf(':') + 1)).toBase64());
}

// The driver's endpoint, or nothing when its start failed.
std::optional<QUrl> started(TailcatDriver& driver, const TCConfiguration& configuration) {
    // Every exception becomes nullopt, which loses its kind. Tests that need the kind use thrown
    // instead.
    try {
        return tavori::waitFor(driver.start(configuration));
    } catch (...) {
        return std::nullopt;
    }
}

QByteArray publicKeyOf(const QByteArray& privateKey) {
    char* text = BRTailcatPublicKey(privateKey.constData());
    // A null result from the bridge becomes an empty key.
    const QByteArray key = text ? QByteArray(text) : QByteArray();
    BRTailcatFree(text);
    return key;
}

// An independent WireGuard node that admits exactly one client key: wireguard-go in a network
// namespace of the test's own, joined to the host by a veth pair, with a small HTTP server behind
// it on port 1987. A tunnel comes up only for a driver whose node identity is that key.
class AdmittingNode {
public:
    // The names and subnet come from the process id, so test processes running side by side do not
    // collide. In the /30, .1 is the host end of the veth pair and .2 the end inside the
    // namespace.
    explicit AdmittingNode(const QByteArray& clientPrivateKey) {
        const QString tag = QString::number(QCoreApplication::applicationPid());
        ns = QStringLiteral("tvdrv") + tag;
        dev = QStringLiteral("tvdg") + tag;
        veth = QStringLiteral("tvdv") + tag;
        const QString net = QStringLiteral("10.217.%1.").arg(QCoreApplication::applicationPid() % 250);
        // These two clear leftovers from an earlier run with the same process id; their failure is
        // expected and ignored.
        shell(QStringLiteral("ip netns del ") + ns);
        shell(QStringLiteral("ip link del ") + veth + QStringLiteral("a"));
        // The chain stops at the first failing step and returns with ready still false and why
        // set.
        if (!shell(QStringLiteral("ip netns add ") + ns) ||
            !shell(QStringLiteral("ip link add %1a type veth peer name %1b").arg(veth)) ||
            !shell(QStringLiteral("ip link set %1b netns %2").arg(veth, ns)) ||
            !shell(QStringLiteral("ip addr add ") + net + QStringLiteral("1/30 dev ") + veth +
                   QStringLiteral("a && ip link set ") + veth + QStringLiteral("a up")) ||
            !shell(inNs(QStringLiteral("ip addr add ") + net + QStringLiteral("2/30 dev ") + veth +
                        QStringLiteral("b"))) ||
            !shell(inNs(QStringLiteral("ip link set %1b up")).arg(veth)) ||
            !shell(inNs("ip link set lo up"))) {
            why = QStringLiteral("could not make the network namespace");
            return;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // wireguard-go declines to run on Linux without this variable.
        environment.insert(QStringLiteral("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD"),
                           QStringLiteral("1"));
        wireguard.setProcessEnvironment(environment);
        // The -f flag keeps wireguard-go in the foreground, so the QProcess owns it and the
        // destructor's kill ends it.
        wireguard.start(QStringLiteral("ip"), {"netns", "exec", ns, "wireguard-go", "-f", dev});
        // Bounded by time, not by tries: a loaded machine starts a process slowly.
        QElapsedTimer waited;
        waited.start();
        // The loop also gives up at the deadline. If the interface never appeared, the wg set
        // below fails and sets why.
        while (!shell(inNs(QStringLiteral("ip link show ") + dev)) && waited.elapsed() < 45000)
            QTest::qWait(20);
        char* serverKey = BRTailcatNewPrivateKey();
        const QByteArray server(serverKey);
        BRTailcatFree(serverKey);
        const QString keyFile = folder.filePath(QStringLiteral("server.key"));
        QFile file(keyFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(wgBase64(server).toLatin1() + "\n") < 0) {
            why = QStringLiteral("could not write the node's key");
            return;
        }
        file.close();
        // The node listens on UDP 51820 as fd7a:7463::1. It routes only the client /64, and its
        // one peer is the client key's public half, so only a driver presenting that identity
        // completes a handshake.
        if (!shell(inNs(QStringLiteral("wg set %1 private-key %2 listen-port 51820")).arg(dev, keyFile)) ||
            !shell(inNs(QStringLiteral("ip -6 addr add fd7a:7463::1/64 dev ") + dev)) ||
            !shell(inNs(QStringLiteral("ip link set %1 up")).arg(dev)) ||
            !shell(inNs(QStringLiteral("ip -6 route add fd7a:7463:0:1::/64 dev ") + dev)) ||
            !shell(inNs(QStringLiteral("wg set %1 peer %2 allowed-ips fd7a:7463:0:1::/64"))
                       .arg(dev, wgBase64(publicKeyOf(clientPrivateKey))))) {
            why = QStringLiteral("wireguard-go did not take its settings");
            return;
        }
        // The server answers every GET with the 19-byte body the test looks for, listening on IPv6
        // port 1987 inside the namespace. Its request log is silenced.
        httpServer.start(QStringLiteral("ip"), {"netns", "exec", ns, "python3", "-c",
                                                "import http.server, socket\n"
                                                "class H(http.server.BaseHTTPRequestHandler):\n"
                                                "    def do_GET(self):\n"
                                                "        self.send_response(200)\n"
                                                "        self.send_header('Content-Length', '19')\n"
                                                "        self.end_headers()\n"
                                                "        self.wfile.write(b'behind wireguard-go')\n"
                                                "    def log_message(self, *args):\n"
                                                "        pass\n"
                                                "class S(http.server.HTTPServer):\n"
                                                "    address_family = socket.AF_INET6\n"
                                                "S(('::', 1987), H).serve_forever()\n"});
        waited.restart();
        while (!shell(inNs("ss -ltn") + QStringLiteral(" | grep -q ':1987'")) && waited.elapsed() < 45000)
            QTest::qWait(30);
        // Drops the 7-character key prefix and has the peer tool print the address a driver
        // configuration takes for this server key and endpoint.
        PeerProcess printer({TUNNEL_PEER, "address", "--server-public",
                             publicKeyOf(server).mid(7).toStdString(), "--endpoint",
                             (net + QStringLiteral("2:51820")).toStdString()});
        address = printer["address"];
        // Ready needs both the printed address and the HTTP server still listening.
        ready = !address.empty() && shell(inNs("ss -ltn") + QStringLiteral(" | grep -q ':1987'"));
        if (!ready)
            why = QStringLiteral("the node or its HTTP server did not start");
    }
    ~AdmittingNode() {
        // Both processes are killed first; the namespace and the host end of the veth pair are
        // then deleted, which removes the pair.
        for (QProcess* process : {&httpServer, &wireguard}) {
            process->kill();
            process->waitForFinished(5000);
        }
        shell(QStringLiteral("ip netns del ") + ns);
        shell(QStringLiteral("ip link del ") + veth + QStringLiteral("a"));
    }
    // Copies are deleted: each node owns its processes, its namespace and its veth pair.
    AdmittingNode(const AdmittingNode&) = delete;
    AdmittingNode& operator=(const AdmittingNode&) = delete;

    // Whether the admitted client has completed a handshake with the node.
    bool handshook() {
        QProcess show;
        show.start(QStringLiteral("ip"), {"netns", "exec", ns, "wg", "show", dev, "latest-handshakes"});
        show.waitForFinished(10000);
        // The output is the peer's public key and the last handshake time, separated by a tab. A
        // time of 0 means no handshake yet.
        const QList<QByteArray> fields = show.readAllStandardOutput().trimmed().split('\t');
        return fields.size() == 2 && fields[1].toLongLong() > 0;
    }

    bool ready = false;
    QString why;
    std::string address;

private:
    QString inNs(const QString& command) const {
        return QStringLiteral("ip netns exec ") + ns + ' ' + command;
    }

    QTemporaryDir folder;
    QString ns, dev, veth;
    QProcess wireguard, httpServer;
};

} // namespace

class TailcatDriverTest : public QObject {
    Q_OBJECT
    QString nameSpace;
    std::shared_ptr<KeychainStore> store;
    // A fixed service id, so the keyring account names built from it can be written by hand.
    const QString service = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");

    // The keyring as any program of the system reads it: these names must stay as they are, or an
    // upgraded program no longer finds the node identities stored before.
    const tavori::SecretService keyring{QStringLiteral("org.tavori.SecureStore")};
    const QString keyringService = QStringLiteral("test.tailcat");
    QStringList accounts; // written here by hand, removed after each test

    // Builds the account name a driver uses for a namespace and service. It records the name so
    // cleanup removes it, and the tests that store or look up under it check the format against
    // the driver.
    QString account(const QString& identityNamespace, const QString& serviceId) {
        const QString name = identityNamespace + QStringLiteral("|identity|") + serviceId;
        accounts.append(name);
        return name;
    }

    QString itemKey() const { return TailcatDriver::identityKey(nameSpace, service); }
    std::optional<QByteArray> item() { return tavori::waitFor(store->load(itemKey())); }
    TCConfiguration config(const std::string& address) const {
        return TCConfiguration(service, 1, QString::fromStdString(address));
    }
    // A node serving HTTP on 1987, the port most drivers here target, with any extra arguments
    // appended.
    static std::vector<std::string> node(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{TUNNEL_PEER, "node", "--http", "1987"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
        store = KeychainStore::create(keyringService);
    }
    // A new namespace per test, so no test finds an identity another stored.
    void init() { nameSpace = QStringLiteral("ns.") + QUuid::createUuid().toString(QUuid::WithoutBraces); }
    // Removes the driver's item and every account written by hand; an earlier test's leftovers
    // would otherwise be read as a stored identity.
    void cleanup() {
        tavori::waitFor(store->save(std::nullopt, itemKey()));
        for (const QString& name : std::as_const(accounts))
            keyring.clear(keyringService, name);
        accounts.clear();
    }

    // The node identity stored under the keyring's names, by hand or by an earlier driver, is the
    // one a new driver (a new program after an upgrade) presents: the independent node admits
    // that key only. The item stays as it was.
    void storedIdentityIsTheOneANewDriverUses_data() {
        QTest::addColumn<bool>("byHand");
        QTest::newRow("stored by hand") << true;
        QTest::newRow("made and stored by an earlier driver") << false;
    }
    void storedIdentityIsTheOneANewDriverUses() {
        QFETCH(bool, byHand);
        // The independent node needs root for namespaces and links, plus the three tools.
        if (geteuid() != 0 ||
            !shell(QStringLiteral("command -v wireguard-go && command -v wg && command -v ip")))
            TAVORI_SKIP_OR_FAIL("needs root, wireguard-go, wg and ip for the independent node");
        const QString name = account(nameSpace, service);
        QByteArray key;
        if (byHand) {
            char* made = BRTailcatNewPrivateKey();
            key = made;
            BRTailcatFree(made);
            // Written straight into the keyring under the driver's account name, bypassing the
            // store.
            keyring.store(keyringService, name, key, QStringLiteral("node identity"));
        } else {
            PeerProcess anyClient(node());
            QVERIFY(anyClient.ready());
            // A first driver that finds no identity makes one and saves it under the same names.
            TailcatDriver earlier(KeychainStore::create(keyringService), nameSpace, 1987);
            const auto url = started(earlier, config(anyClient["address"]));
            QVERIFY(url);
            QVERIFY(httpGet(url->port()).find("tunnel-peer") != std::string::npos);
            key = keyring.lookup(keyringService, name).value_or(QByteArray());
            // A stored identity is the text tcpriv: followed by 64 lowercase hex digits.
            QVERIFY2(QRegularExpression(QStringLiteral("^tcpriv:[0-9a-f]{64}$")).match(key).hasMatch(), key);
        }

        AdmittingNode admitting(key);
        if (!admitting.ready)
            QFAIL(qPrintable(admitting.why));
        TailcatDriver driver(KeychainStore::create(keyringService), nameSpace, 1987);
        const auto url = started(driver, config(admitting.address));
        // The node admits only the stored key, so a start succeeds only if the driver presented
        // it.
        QVERIFY2(url, "the node did not admit the driver's identity");
        QVERIFY(httpGet(url->port(), "/").find("behind wireguard-go") != std::string::npos);
        // The handshake shows the tunnel really went through wireguard-go, not to some other node.
        QVERIFY(admitting.handshook());
        QCOMPARE(keyring.lookup(keyringService, name), key);
    }

    // Each namespace and each service id, as received, has a node identity of its own.
    void identitiesArePerNamespaceAndService() {
        PeerProcess peer(node());
        QVERIFY(peer.ready());
        const QString other = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
        const QList<std::pair<QString, QString>> drivers{
            {nameSpace + QStringLiteral("|api"), service},
            {nameSpace + QStringLiteral("|rtsp"), service},
            {nameSpace + QStringLiteral("|api"), other},
            {nameSpace + QStringLiteral("|api"), service.toUpper()}};
        QSet<QByteArray> keys;
        for (const auto& [identityNamespace, serviceId] : drivers) {
            TailcatDriver driver(store, identityNamespace, 1987);
            const auto url =
                started(driver, TCConfiguration(serviceId, 1, QString::fromStdString(peer["address"])));
            QVERIFY(url);
            QVERIFY(httpGet(url->port()).find("tunnel-peer") != std::string::npos);
            const auto stored = keyring.lookup(keyringService, account(identityNamespace, serviceId));
            QVERIFY2(stored, qPrintable(identityNamespace + QStringLiteral(" ") + serviceId));
            keys.insert(*stored);
        }
        // Every identity differs from the others.
        QCOMPARE(keys.size(), drivers.size());
    }

    void zeroPortIsRefusedBeforeTheStore() {
        PeerProcess peer(node());
        TailcatDriver driver(store, nameSpace, 0);
        // Port 0 is rejected as invalid configuration.
        auto e = thrown<NetworkError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
        QVERIFY(e);
        QCOMPARE(e->kind, NetworkError::Kind::invalidConfiguration);
        // No item is saved and no handle made, so the rejection comes before the store and the
        // bridge.
        QCOMPARE(item(), std::nullopt);
        QCOMPARE(driver.currentHandle(), quint64(0));
    }

    void identityIsCreatedOnceCachedAndReadByASecondDriver() {
        PeerProcess peer(node());
        QVERIFY(peer.ready());
        TailcatDriver first(store, nameSpace, 1987);
        // The endpoint is a loopback URL with a nonzero port and a trailing slash.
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
        // The second driver starts from the restored item.
        QUrl third = tavori::waitFor(second.start(config(peer["address"])));
        QVERIFY(httpGet(third.port()).find("tunnel-peer") != std::string::npos);
        // The item is unchanged, so the second driver read it rather than making and saving a new
        // one.
        QCOMPARE(item(), saved);
        tavori::waitFor(first.stop());
        QCOMPARE(first.currentHandle(), quint64(0));
    }

    void refusedWarmUpIsARouteFailure() {
        PeerProcess peer(node());
        // The node serves 1987, so a driver aiming at 4444 can bring the tunnel up but not reach
        // the service.
        TailcatDriver driver(store, nameSpace, 4444);
        // Two attempts show a failed start also leaves the driver ready to fail the same way
        // again. Each attempt predicts its handle afresh, since the failed tunnel used one up.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const quint64 handle = nextHandle(peer["address"]);
            QVERIFY(handle != 0);
            auto e =
                thrown<tavori::UrlError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
            QVERIFY(e);
            // The refusal is reported as a route failure the engine can fail over from, not as a
            // bridge error.
            QCOMPARE(e->code, tavori::UrlError::Code::cannotConnectToHost);
            QCOMPARE(driver.currentHandle(), quint64(0));
            QVERIFY2(!bridgeHolds(handle), "the failed start left its tunnel open");
        }
    }

    void refusedAddressIsARouteFailureToo() {
        TailcatDriver driver(store, nameSpace, 1987);
        // An address the bridge cannot use fails the same way as an unreachable service.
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
        // This is the bridge's own error code for the rejected key text.
        QCOMPARE(e->code, 2);
        // A stored identity the bridge rejects is kept, not replaced by a new one.
        QCOMPARE(item(), QByteArray("not a key")); // never replaced
    }

    void storedIdentityThatIsNotTextIsAnIdentityError() {
        PeerProcess peer(node());
        // Bytes that are not valid text fail before the bridge sees them, as an identity error.
        tavori::waitFor(store->save(QByteArray("\xff\xfe\xfd", 3), itemKey()));
        TailcatDriver driver(store, nameSpace, 1987);
        auto e = thrown<TailcatError>([&] { tavori::waitFor(driver.start(config(peer["address"]))); });
        QVERIFY(e);
        QCOMPARE(e->kind, TailcatError::Kind::identity);
    }

    void cancellingDuringWarmUpEndsAtOnceWithNoHandleLeft() {
        // The node neither listens nor offers a reachable endpoint, so the warm-up cannot finish
        // by itself.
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
        // The cancel comes at 300 ms, and the start must end within 3 s of it.
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(driver.currentHandle(), quint64(0));
        // The handle the cancelled start used is released in the bridge as well as in the driver.
        QVERIFY(!bridgeHolds(handle));
    }

    void stopDuringAStartSupersedesIt() {
        PeerProcess peer(node({"--no-listen-endpoint", "--endpoint", "127.0.0.1:9"}));
        TailcatDriver driver(store, nameSpace, 1987);
        const quint64 handle = nextHandle(peer["address"]);
        QVERIFY(handle != 0);
        // stop() runs while start() is still warming up; start then throws superseded rather than
        // cancelled.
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
        // stop() comes before the start has loaded its identity.
        driver.stop();
        auto e = thrown<NetworkError>([&] { tavori::waitFor(std::move(starting)); });
        QVERIFY2(e, "the tunnel came up after stop()");
        QCOMPARE(e->kind, NetworkError::Kind::superseded);
        // The next handle is still one past the prediction, so no tunnel was created between.
        QCOMPARE(nextHandle(peer["address"]), handle + 1); // the driver made no tunnel at all
        QCOMPARE(driver.currentHandle(), quint64(0));
    }

    void newerStartSupersedesAnOlderOne() {
        PeerProcess slow(node({"--no-listen-endpoint", "--endpoint", "127.0.0.1:9"}));
        PeerProcess fast(node());
        TailcatDriver driver(store, nameSpace, 1987);
        std::optional<NetworkError> olderError;
        // The coroutine takes everything as parameters. A coroutine lambda's captures are not kept
        // in its frame, but parameters are: c is copied, while d and out refer to locals that
        // outlive the wait below.
        auto older = [](TailcatDriver& d, TCConfiguration c,
                        std::optional<NetworkError>& out) -> QCoro::Task<void> {
            try {
                co_await d.start(c);
            } catch (const NetworkError& e) {
                out = e;
            }
        }(driver, config(slow["address"]), olderError);
        // Gives the older start time to reach its warm-up before the newer one begins.
        QTest::qWait(200);
        QUrl url = tavori::waitFor(driver.start(config(fast["address"])));
        // The older task must finish before olderError is read.
        tavori::waitFor(std::move(older));
        QVERIFY(olderError);
        QCOMPARE(olderError->kind, NetworkError::Kind::superseded);
        QVERIFY(httpGet(url.port()).find("tunnel-peer") != std::string::npos);
        quint64 h = driver.currentHandle();
        QVERIFY(h != 0);
        qint32 code = -1;
        // The newer tunnel's handle reports this state through the bridge.
        QCOMPARE(BRTailcatState(h, &code, nullptr), 2);
    }
};

// Runs with a QCoreApplication, which the timers, process waits and qWait calls above need.
QTEST_GUILESS_MAIN(TailcatDriverTest)
#include "tst_tailcatdriver.moc"
