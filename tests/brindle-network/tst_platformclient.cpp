// The platform client against the platform simulator over real TLS, with the session's
// keychain (gnome-keyring) as its store.
#include "runsync.h"

#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>
#include <brindle/network/platformclient.h>

#include <platformsimulator.h>
#include <testcertificates.h>

#include "platform/canceltoken.h"
#include "platform/strictjson.h"
#include "platform/urlerror.h"
#include <skiporfail.h>

#include "../platform/countingclock.h"
#include "../platform/rawhttpserver.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace brindle::network;
using platformsim::Reply;
using testing::runSync;

namespace {
// Dereferenced without a check, so the whole test depends on parseUuid accepting this literal. The
// id is then written upper-case in the service list and in store keys, and lower-case in
// connection replies and request paths, so letter case is exercised in both directions.
const QUuid serviceId = *tavori::json::parseUuid(u"6B29FC40-CA47-1067-B31D-00DD010662DA");
// Eighteen characters: "tc" followed by sixteen, including "_" and "-". configurationChecks takes
// this as the shortest accepted value, and its chopped 17-character form as refused.
const QString tc18 = QStringLiteral("tcABCDEFGHIJKLMN_-");

// Returns the kind of the NetworkError the call throws. A UrlError becomes a runtime_error
// carrying its code, so a transport failure can never compare equal to an expected kind. A call
// that returns normally also throws, and any other exception passes through unchanged.
NetworkError::Kind kindOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NetworkError& error) {
        return error.kind;
    } catch (const tavori::UrlError& error) {
        throw std::runtime_error(("transport error " + QByteArray::number(int(error.code))).toStdString());
    }
    throw std::runtime_error("no NetworkError");
}

// Revision and tc go into the JSON as given, so data rows can build values the client must refuse,
// such as revision -1 or a 17-character tc.
QByteArray connection(const QString& id, qint64 revision, const QString& tc) {
    return TCConfiguration(id, revision, tc).toJson();
}
} // namespace

// folder and certificates live for the whole test case. init replaces the simulator, base and
// store before every test function, so no session or cached configuration carries over between
// tests.
class PlatformClientTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    // Created once, in initTestCase, under folder. leaf and key serve TLS on the simulator and on
    // the extra test servers, and ca is what a trusted client is given.
    platformsim::TestCertificates certificates;
    std::unique_ptr<platformsim::PlatformSimulator> platform;
    // Shared by every client a test builds, which is how a second client sees the first one's
    // session.
    std::shared_ptr<KeychainStore> store;
    QString base;

    // With trusted false, caCertificates stays unset, so the simulator's certificate chain is not
    // trusted. A clock, when given, is shared with the test so it can move time. The account
    // namespace is always "alice".
    std::shared_ptr<PlatformClient> client(bool trusted = true, std::shared_ptr<tavori::Clock> clock = {}) {
        tavori::HttpSessionOptions options;
        if (trusted)
            options.caCertificates = {certificates.ca};
        options.clock = std::move(clock);
        return PlatformClient::create(base, QStringLiteral("alice"), store, options);
    }
    QString sessionKey() const { return base + QStringLiteral("|alice|session"); }

private slots:
    // KeychainStore needs a Secret Service on the session bus, so without one every test would
    // fail for reasons unrelated to the client.
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
        certificates = platformsim::TestCertificates::create(folder.path());
        if (!certificates.isValid())
            TAVORI_SKIP_OR_FAIL(qPrintable(QStringLiteral("no test certificates: ") + certificates.error));
    }
    // The order matters: TLS is set before listen, and base can be built only after listen has
    // chosen the port.
    void init() {
        platform = std::make_unique<platformsim::PlatformSimulator>();
        platform->addAccount(QStringLiteral("alice"), QStringLiteral("secret"));
        // The listed id is upper-case and the connection uses revision 7, the starting point that
        // revisionsOnlyMoveUp builds on.
        platform->addService({{"id", serviceId.toString(QUuid::WithoutBraces).toUpper()},
                              {"name", "Home NAS"},
                              {"available", true},
                              {"revision", 3}},
                             connection(serviceId.toString(QUuid::WithoutBraces), 7, tc18));
        platform->server().useTls({certificates.leaf}, certificates.key);
        QVERIFY(platform->server().listen(QHostAddress::LocalHost));
        base = QStringLiteral("https://127.0.0.1:%1").arg(platform->server().port());
        // A fresh random store name gives each test function an empty keychain collection.
        store = KeychainStore::create(QStringLiteral("test.") +
                                      QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    // Each row breaks exactly one rule of the base address or namespace: a path, a query even when
    // empty, a fragment, user info, plain http, an upper-case scheme, a missing host, or an empty
    // namespace.
    void refusedBaseAddresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("nameSpace");
        QTest::newRow("path /api") << "https://p.example/api"
                                   << "a";
        QTest::newRow("query") << "https://p.example/?x=1"
                               << "a";
        QTest::newRow("empty query") << "https://p.example/?"
                                     << "a";
        QTest::newRow("fragment") << "https://p.example/#"
                                  << "a";
        QTest::newRow("user") << "https://u@p.example/"
                              << "a";
        QTest::newRow("plain http") << "http://p.example/"
                                    << "a";
        QTest::newRow("scheme in capitals") << "HTTPS://p.example/"
                                            << "a";
        QTest::newRow("no host") << "https:///"
                                 << "a";
        QTest::newRow("empty namespace") << "https://p.example/"
                                         << "";
    }
    void refusedBaseAddresses() {
        QFETCH(QString, url);
        QFETCH(QString, nameSpace);
        // There is no runSync here, so create must reject synchronously, by throwing, rather than
        // through a task.
        QVERIFY(kindOf([&] { PlatformClient::create(url, nameSpace, store); }) ==
                NetworkError::Kind::invalidConfiguration);
        // The control case: a base without a trailing slash is accepted, and its scope is
        // "origin|namespace", the same prefix that sessionKey uses.
        QVERIFY(PlatformClient::create("https://p.example", "a", store)->scope() == "https://p.example|a");
    }

    // Four requests are expected: login, services from the first client, services from a second
    // client using the stored session, and logout.
    void signInListAndSignOut() {
        auto c = client();
        runSync(c->login("alice", "secret"));
        const QList<PlatformService> services = runSync(c->services());
        QCOMPARE(services.size(), 1);
        QVERIFY(services[0].available);
        // A new client reads the stored session.
        auto other = client();
        QCOMPARE(runSync(other->services()).size(), 1);
        runSync(other->logout());
        // After logout, the stored session is gone even though a different client object from the
        // one that signed in made the call.
        QCOMPARE(runSync(store->load(sessionKey())), std::nullopt);

        const auto& requests = platform->server().requests();
        QCOMPARE(requests.size(), 4);
        // Only the login request carries a JSON body, the client field "native", and no bearer
        // token.
        QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(requests[0].body)["client"].toString(), QStringLiteral("native"));
        QVERIFY(!requests[0].hasHeader("Authorization"));
        // A request without a body, here the service list, must not claim a Content-Type.
        QVERIFY(!requests[1].hasHeader("Content-Type"));
        // Logout sends an empty JSON object as its body.
        QCOMPARE(requests[3].body, QByteArray("{}"));
        for (const auto& request : requests) {
            QCOMPARE(request.header("Accept"), QByteArray("application/json"));
            QVERIFY(!request.hasHeader("Cookie"));
        }
        // The session returned by login is sent as a bearer token.
        QVERIFY(requests[1].header("Authorization").startsWith("Bearer "));
    }

    // The store is seeded first, so the test can prove that a failed sign-in neither overwrites
    // nor deletes an existing session.
    void wrongPasswordIsHttp401AndTouchesNothing() {
        runSync(store->save(QByteArray("kept"), sessionKey()));
        try {
            runSync(client()->login("alice", "wrong"));
            QFAIL("signed in");
        } catch (const NetworkError& error) {
            QVERIFY(error.kind == NetworkError::Kind::http);
            QCOMPARE(error.httpStatus, 401);
        }
        QCOMPARE(runSync(store->load(sessionKey())), QByteArray("kept"));
    }

    // After the platform revokes the token, a 401 turns into loginRequired and deletes the stored
    // session.
    void unauthorizedRemovesSession() {
        auto c = client();
        runSync(c->login("alice", "secret"));
        platform->revokeAll();
        QVERIFY(kindOf([&] { runSync(c->services()); }) == NetworkError::Kind::loginRequired);
        QCOMPARE(runSync(store->load(sessionKey())), std::nullopt);
        const qsizetype sent = platform->server().requests().size();
        // A new client now finds no session and must fail locally: the request count stays the
        // same.
        QVERIFY(kindOf([&] { runSync(client()->services()); }) == NetworkError::Kind::loginRequired);
        QCOMPARE(platform->server().requests().size(), sent);
    }

    // setRevokeOnLogin makes the second sign-in revoke the first token. The old client's 401 must
    // delete only its own token, never the newer one that is now stored.
    void lateUnauthorizedKeepsNewerSession() {
        // A request sent with an old token is refused after a fresh sign-in stored a new one.
        platform->setRevokeOnLogin(true);
        auto old = client();
        runSync(old->login("alice", "secret"));
        runSync(client()->login("alice", "secret"));
        const auto fresh = runSync(store->load(sessionKey()));
        QVERIFY(kindOf([&] { runSync(old->services()); }) == NetworkError::Kind::loginRequired);
        QCOMPARE(runSync(store->load(sessionKey())), fresh);
        QCOMPARE(runSync(client()->services()).size(), 1);
    }

    // expected holds a NetworkError kind as an int, or -1 for success, so all outcomes fit in one
    // column.
    void replyChecks_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<int>("expected"); // NetworkError kind, or -1 for success
        const int ok = -1, invalid = int(NetworkError::Kind::invalidResponse),
                  http = int(NetworkError::Kind::http);
        // A charset parameter after the media type is allowed, but a wrong media type or none at
        // all is refused.
        QTest::newRow("charset parameter") << 200 << QByteArray("application/json; charset=utf-8") << 0 << ok;
        QTest::newRow("plain text") << 200 << QByteArray("text/plain") << 0 << invalid;
        QTest::newRow("no media type") << 200 << QByteArray() << 0 << invalid;
        // 1 << 20 = 1048576 bytes is accepted, and one byte more is refused, so the limit is
        // inclusive.
        QTest::newRow("exactly 1 MiB") << 200 << QByteArray("application/json") << (1 << 20) << ok;
        QTest::newRow("1 MiB and a byte")
            << 200 << QByteArray("application/json") << (1 << 20) + 1 << invalid;
        QTest::newRow("5 MiB stops early") << 200 << QByteArray("application/json") << (5 << 20) << invalid;
        // For an error status, the status wins over a wrong media type or an oversized body, as
        // the last row checks.
        QTest::newRow("server error") << 503 << QByteArray("application/json") << 0 << http;
        QTest::newRow("oversized error reply is still the status")
            << 500 << QByteArray("text/plain") << (3 << 20) << http;
    }
    void replyChecks() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(int, bodySize);
        QFETCH(int, expected);
        auto c = client();
        runSync(c->login("alice", "secret"));
        QByteArray body = R"({"services":[]})";
        if (bodySize > 0)
            body = "{\"services\":[]" + QByteArray(bodySize - 15, ' ') + "}";
        QVERIFY(bodySize == 0 || body.size() == bodySize);
        Reply reply;
        reply.status = status;
        if (!contentType.isEmpty())
            reply.headers = {{"Content-Type", contentType}};
        reply.body = body;
        // The pushed reply answers the next request in place of the simulator's own answer. The
        // empty list on success proves it was used, since the simulator would list one service.
        platform->pushFault(reply);
        if (expected == -1) {
            QCOMPARE(runSync(c->services()).size(), 0);
            return;
        }
        QCOMPARE(int(kindOf([&] { runSync(c->services()); })), expected);
    }

    // A redirect is the answer itself, whatever its status and whichever call: nothing goes to
    // its Location, least of all the name and password of a sign-in (307 and 308 would carry the
    // body) or the bearer token.
    void redirectIsNotFollowed_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("target");
        // 5 statuses × 4 calls × 3 targets = 60 rows.
        for (const int status : {301, 302, 303, 307, 308}) {
            for (const char* call : {"login", "services", "connection", "logout"}) {
                for (const char* target : {"https elsewhere", "http elsewhere", "same server"})
                    QTest::addRow("%d %s to %s", status, call, target) << status << call << target;
            }
        }
    }
    void redirectIsNotFollowed() {
        QFETCH(int, status);
        QFETCH(QString, call);
        QFETCH(QString, target);
        // The target answers every call as the platform would, so a followed redirect would work.
        const QString id = serviceId.toString(QUuid::WithoutBraces);
        // Every path gets a plausible success from this server, so following the redirect would
        // make the call succeed and reach the QFAIL below.
        platformsim::HttpServer elsewhere([id](const platformsim::Request& request) {
            if (request.path.endsWith("/login"))
                return Reply::json(200, R"({"token":"elsewhere","expires_at":4102444800})");
            if (request.path.endsWith("/logout"))
                return Reply::json(200, R"({"ok":true})");
            if (request.path.endsWith("/connection"))
                return Reply::json(200, connection(id, 9, tc18));
            return Reply::json(200, R"({"services":[]})");
        });
        // Using the same leaf certificate means the client would trust this server too, so only
        // the rule against redirects can stop the request.
        if (target == QLatin1String("https elsewhere"))
            elsewhere.useTls({certificates.leaf}, certificates.key);
        QVERIFY(elsewhere.listen());
        QByteArray location = elsewhere.origin() + "/api/elsewhere";
        // A relative Location points back at the platform itself, which tests that the client does
        // not retry against the same server either.
        if (target == QLatin1String("same server"))
            location = "/api/elsewhere";

        auto c = client();
        // For the login case the sign-in itself is the redirected call, so no session exists
        // beforehand.
        if (call != QLatin1String("login"))
            runSync(c->login("alice", "secret"));
        // A snapshot, which is nullopt in the login case, to show that the redirect changed
        // nothing in the store.
        const auto session = runSync(store->load(sessionKey()));
        Reply redirect = Reply::json(status, "{}");
        redirect.headers.append({"Location", location});
        platform->pushFault(redirect);
        const qsizetype sent = platform->server().requests().size();
        try {
            if (call == QLatin1String("login"))
                runSync(c->login("alice", "secret"));
            else if (call == QLatin1String("services"))
                runSync(c->services());
            else if (call == QLatin1String("connection"))
                runSync(c->refresh(serviceId, {}));
            else
                runSync(c->logout());
            QFAIL("the redirect's target answered");
        } catch (const NetworkError& error) {
            QVERIFY(error.kind == NetworkError::Kind::http);
            QCOMPARE(error.httpStatus, status);
        } catch (...) {
            QFAIL("the call failed otherwise than with the redirect's status");
        }
        // Nothing reached the other server, and the platform got exactly the one redirected
        // request.
        QCOMPARE(elsewhere.requests().size(), 0);
        QCOMPARE(platform->server().requests().size(), sent + 1);
        // Logout is left out here because it may clear the session whatever the answer.
        if (call == QLatin1String("login"))
            QCOMPARE(runSync(store->load(sessionKey())), std::nullopt);
        else if (call != QLatin1String("logout"))
            QCOMPARE(runSync(store->load(sessionKey())), session);
    }

    // An untrusted certificate is a transport error, and FailurePolicy must not treat it as
    // grounds to fail over.
    void untrustedServerFailsHandshake() {
        try {
            runSync(client(false)->login("alice", "secret"));
            QFAIL("trusted a certificate it should not");
        } catch (const tavori::UrlError& error) {
            QVERIFY(error.code == tavori::UrlError::Code::secureConnectionFailed);
            QVERIFY(!FailurePolicy::permitsFailover(std::current_exception()));
        }
    }

    // With the server gone, logout still throws a transport error. The session is removed anyway,
    // so a second logout fails locally with loginRequired.
    void logoutWhileUnreachableClearsSession() {
        auto c = client();
        runSync(c->login("alice", "secret"));
        platform->server().close();
        QVERIFY_THROWS_EXCEPTION(tavori::UrlError, runSync(c->logout()));
        QCOMPARE(runSync(store->load(sessionKey())), std::nullopt);
        QVERIFY(kindOf([&] { runSync(c->logout()); }) == NetworkError::Kind::loginRequired);
    }

    // A 200 reply without the ok field is a decoding error, yet the session is still removed.
    void signOutReplyWithoutOkIsDecodingError() {
        auto c = client();
        runSync(c->login("alice", "secret"));
        platform->pushFault(Reply::json(200, "{}"));
        QVERIFY_THROWS_EXCEPTION(tavori::DecodingError, runSync(c->logout()));
        QCOMPARE(runSync(store->load(sessionKey())), std::nullopt);
    }

    // A lifetime of -1 makes the sign-in reply already expired. The client refuses it and stores
    // nothing.
    void expiredSignInIsRefused() {
        platform->setTokenLifetime(-1);
        QVERIFY(kindOf([&] { runSync(client()->login("alice", "secret")); }) ==
                NetworkError::Kind::invalidResponse);
        QCOMPARE(runSync(store->load(sessionKey())), std::nullopt);
    }

    // A session is good only strictly before its expiry; past it the token is never sent, and the
    // stored session stays (only a sign-in replaces it).
    void expiredSessionIsNotSent_data() {
        // Each row is a boundary case. At 59 s the token is sent, but at 60 s and later it is not,
        // because validity ends strictly before expiry.
        QTest::addColumn<double>("elapsed"); // seconds since the sign-in; the token lives 60 s
        QTest::addColumn<bool>("fromStore"); // a new client reads the session from the store
        QTest::addColumn<bool>("sent");
        QTest::newRow("a second before expiry") << 59.0 << false << true;
        QTest::newRow("a second before expiry, read from the store") << 59.0 << true << true;
        QTest::newRow("at expiry") << 60.0 << false << false;
        QTest::newRow("past expiry") << 61.0 << false << false;
        QTest::newRow("past expiry, read from the store") << 61.0 << true << false;
    }
    void expiredSessionIsNotSent() {
        QFETCH(double, elapsed);
        QFETCH(bool, fromStore);
        QFETCH(bool, sent);
        // The same manual clock drives both the simulator's idea of expiry and the client's check,
        // so only advance moves time for either side.
        auto clock = std::make_shared<tavori::ManualClock>();
        platform->setWallClock([clock] { return clock->wallNow(); });
        platform->setTokenLifetime(60);
        auto signedIn = client(true, clock);
        runSync(signedIn->login("alice", "secret"));
        const auto stored = runSync(store->load(sessionKey()));
        QVERIFY(stored);
        clock->advance(elapsed);
        // With fromStore, a client built after the clock moved has to judge expiry from the stored
        // copy rather than from memory.
        auto c = fromStore ? client(true, clock) : signedIn;
        const qsizetype before = platform->server().requests().size();
        if (sent) {
            QCOMPARE(runSync(c->services()).size(), 1);
            QCOMPARE(platform->server().requests().size(), before + 1);
            return;
        }
        // The service list and the tunnel configuration both refuse locally, so no request goes
        // out and the stored session is kept.
        QVERIFY(kindOf([&] { runSync(c->services()); }) == NetworkError::Kind::loginRequired);
        QVERIFY(kindOf([&] { runSync(c->refresh(serviceId, {})); }) == NetworkError::Kind::loginRequired);
        QCOMPARE(platform->server().requests().size(), before);
        QCOMPARE(runSync(store->load(sessionKey())), stored);
    }

    // Bounds checked: the tc is 18 to 16384 characters, since 2 + 16382 = 16384 is accepted and
    // 16385 refused. It needs a lower-case "tc" prefix, and "+", "/", "=" and non-ASCII characters
    // are refused. Upper-case ids match, but another service's id or a negative revision does not.
    void configurationChecks_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("accepted");
        const QString id = serviceId.toString(QUuid::WithoutBraces);
        QTest::newRow("18 bytes") << connection(id, 1, tc18) << true;
        QTest::newRow("17 bytes") << connection(id, 1, tc18.chopped(1)) << false;
        QTest::newRow("16384 bytes") << connection(id, 1, "tc" + QString(16382, 'a')) << true;
        QTest::newRow("16385 bytes") << connection(id, 1, "tc" + QString(16383, 'a')) << false;
        QTest::newRow("prefix TC") << connection(id, 1, "TC" + tc18.mid(2)) << false;
        QTest::newRow("plus") << connection(id, 1, tc18.chopped(1) + "+") << false;
        QTest::newRow("slash") << connection(id, 1, tc18.chopped(1) + "/") << false;
        QTest::newRow("padding") << connection(id, 1, tc18.chopped(1) + "=") << false;
        QTest::newRow("non-ASCII") << connection(id, 1, tc18.chopped(1) + QChar(0xe9)) << false;
        QTest::newRow("upper-case id") << connection(id.toUpper(), 1, tc18) << true;
        QTest::newRow("another service")
            << connection(QUuid::createUuid().toString(QUuid::WithoutBraces), 1, tc18) << false;
        QTest::newRow("revision -1") << connection(id, -1, tc18) << false;
    }
    void configurationChecks() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, accepted);
        auto c = client();
        runSync(c->login("alice", "secret"));
        platform->pushFault(Reply::json(200, reply));
        if (accepted) {
            QCOMPARE(runSync(c->refresh(serviceId, {})).revision, 1);
            return;
        }
        QVERIFY(kindOf([&] { runSync(c->refresh(serviceId, {})); }) == NetworkError::Kind::invalidResponse);
        // A refused configuration is not cached.
        QCOMPARE(runSync(c->cached(serviceId)), std::nullopt);
    }

    // The simulator starts at revision 7. A lower revision is ignored, while an equal one replaces
    // the stored value, so "only up" includes equal.
    void revisionsOnlyMoveUp() {
        const QString id = serviceId.toString(QUuid::WithoutBraces);
        auto c = client();
        runSync(c->login("alice", "secret"));
        QCOMPARE(runSync(c->refresh(serviceId, {})).revision, 7);
        // The request path uses the lower-case id, while the store key below uses the upper-case
        // one.
        QCOMPARE(platform->server().requests().last().path, "/api/services/" + id.toLatin1() + "/connection");
        const QString key = base + "|alice|tc|" + id.toUpper();
        const auto stored = runSync(store->load(key));
        platform->pushFault(Reply::json(200, connection(id, 6, tc18 + "x")));
        QCOMPARE(runSync(c->refresh(serviceId, {})).tc, tc18);
        // Revision 6 left the store exactly as it was.
        QCOMPARE(runSync(store->load(key)), stored);
        platform->pushFault(Reply::json(200, connection(id, 7, tc18 + "y")));
        QCOMPARE(runSync(c->refresh(serviceId, {})).tc, tc18 + "y");
        // A fresh client reads it from the store; removing forgets it without asking the platform.
        auto other = client();
        // A new client finds the configuration in the store without asking the platform.
        QCOMPARE(runSync(other->cached(serviceId))->tc, tc18 + "y");
        const qsizetype sent = platform->server().requests().size();
        // removeCached deletes it from the store without sending a request.
        runSync(other->removeCached(serviceId));
        QCOMPARE(runSync(other->cached(serviceId)), std::nullopt);
        QCOMPARE(platform->server().requests().size(), sent);
        // The first client still holds it in memory.
        QCOMPARE(runSync(c->cached(serviceId))->tc, tc18 + "y");
    }

    // A reply cut off after its headers is a transport error that permits failover, unlike the
    // certificate failure.
    void transportFaults() {
        auto c = client();
        runSync(c->login("alice", "secret"));
        Reply cut;
        cut.action = Reply::Action::closeAfterHeaders;
        cut.headers = {{"Content-Type", "application/json"}};
        cut.body = R"({"services":[]})";
        platform->pushFault(cut);
        try {
            runSync(c->services());
            QFAIL("a cut reply was taken");
        } catch (const tavori::UrlError&) {
            QVERIFY(FailurePolicy::permitsFailover(std::current_exception()));
        }
        Reply hang;
        hang.action = Reply::Action::hang;
        platform->pushFault(hang);
        // A short time-out makes the hung reply end in timedOut rather than hold up the test.
        c->setRequestTimeout(0.3);
        try {
            runSync(c->services());
            QFAIL("no time-out");
        } catch (const tavori::UrlError& error) {
            QVERIFY(error.code == tavori::UrlError::Code::timedOut);
        }
    }

    // A platform answer without end, over TLS, ends at a bound: one that trickles, each byte well
    // within the idle time, at the bound on the whole request; a header block without end at the
    // session's limit for it, and a body without end at the body limit, as invalid answers.
    void answerWithoutEndHasABound_data() {
        QTest::addColumn<QString>("answer");
        // 0 means the answer must end for its size, not its duration, as an invalid response.
        QTest::addColumn<double>("bound"); // virtual seconds; 0 = none needed
        QTest::newRow("sign-in answer trickles") << "trickle" << PlatformClient::totalTimeout;
        QTest::newRow("header block without end") << "header lines" << 0.0;
        QTest::newRow("body without end") << "body" << 0.0;
    }
    void answerWithoutEndHasABound() {
        QFETCH(QString, answer);
        QFETCH(double, bound);
        // Time in this test is virtual, so the bounds are measured in counted seconds rather than
        // wall time.
        auto clock = std::make_shared<CountingClock>();
        std::optional<RawHttpServer> slow;
        std::optional<FloodPeer> flood;
        QByteArray origin;
        if (answer == QLatin1String("trickle")) {
            // The handler does nothing, because trickle below writes the answer to the socket
            // itself.
            slow.emplace([](QTcpSocket*, const QByteArray&) {}, certificates.leaf, certificates.key);
            origin = slow->url("");
        } else {
            // 1 << 30 bytes, 1 GiB, is far beyond any limit, so only the client can end the
            // exchange.
            flood.emplace(answer == QLatin1String("body") ? FloodPeer::Shape::bodyWithoutLength
                                                          : FloodPeer::Shape::headerLines,
                          qint64(1) << 30, certificates.leaf, certificates.key);
            origin = flood->url("");
        }
        tavori::HttpSessionOptions options;
        options.caCertificates = {certificates.ca};
        options.clock = clock;
        auto c = PlatformClient::create(QString::fromLatin1(origin), QStringLiteral("alice"), store, options);
        // Holds the running sign-in, so it can be checked both while it is pending and after it
        // finishes.
        testing::Pending<void> pending(c->login("alice", "secret"));
        if (slow) {
            QVERIFY(testing::waitUntil([&] { return bool(slow->last); }));
            const double took = trickle(slow->last, *clock,
                                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 1000\r\n\r\n",
                                        10, 20, [&] { return pending.done(); });
            // The trickled answer must end at the total bound, and no more than 10 virtual seconds
            // later.
            QVERIFY2(took >= bound && took < bound + 10,
                     qPrintable(QStringLiteral("ended after %1 s").arg(took)));
        }
        QVERIFY(pending.wait(20));
        QVERIFY(pending.error());
        try {
            std::rethrow_exception(pending.error());
        } catch (const tavori::UrlError& error) {
            // A time-out is right only for the trickle row, and an invalid response only for the
            // rows without a bound.
            QVERIFY(bound > 0 && error.code == tavori::UrlError::Code::timedOut);
        } catch (const NetworkError& error) {
            QVERIFY(bound == 0 && error.kind == NetworkError::Kind::invalidResponse);
        }
        // The client must close the connection rather than go on reading the flood.
        if (flood)
            QTRY_VERIFY_WITH_TIMEOUT(flood->clientClosed(), 20000);
        // The key is built from this server's origin, not from base, because this client was
        // created on it.
        QVERIFY(!runSync(store->load(QString::fromLatin1(origin) + QStringLiteral("|alice|session"))));
    }

    // A request cancelled while the platform holds its answer ends as a cancellation, not as a
    // failure of the platform, and changes nothing stored.
    void cancelledRequestStaysACancellation_data() {
        QTest::addColumn<QString>("request");
        QTest::newRow("sign-in") << "login";
        QTest::newRow("service list") << "services";
        QTest::newRow("tunnel configuration") << "refresh";
    }
    void cancelledRequestStaysACancellation() {
        QFETCH(QString, request);
        auto c = client();
        runSync(c->login("alice", "secret"));
        const auto session = runSync(store->load(sessionKey()));
        QVERIFY(session);
        Reply hang;
        hang.action = Reply::Action::hang;
        platform->pushFault(hang);
        // One token is shared with the request, so cancelling it here reaches the task in flight.
        const tavori::CancelToken token;
        std::optional<testing::Pending<void>> pending;
        // Wraps a task that returns a value as Task<void>, so Pending<void> can hold it. An
        // exception from the inner task passes through co_await.
        const auto ignore = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
        if (request == QStringLiteral("login"))
            pending.emplace(c->login("alice", "secret", token));
        else if (request == QStringLiteral("services"))
            pending.emplace(ignore(c->services(token)));
        else
            pending.emplace(ignore(c->refresh(serviceId, token)));
        // Cancelling only once the server holds exactly one hanging request makes sure the cancel
        // hits a request on the wire.
        QVERIFY(testing::waitUntil([&] { return platform->server().hanging() == 1; }));
        token.cancel();
        QVERIFY(pending->wait());
        QVERIFY(tavori::isCancellation(pending->error()));
        // Even a cancelled sign-in leaves the earlier session in place.
        QVERIFY(runSync(store->load(sessionKey())) == session);
        // A cancelled refresh caches nothing.
        QVERIFY(!runSync(c->cached(serviceId)));
    }
};

QTEST_GUILESS_MAIN(PlatformClientTest)
#include "tst_platformclient.moc"
