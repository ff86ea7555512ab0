// The failover engine as event sequences in virtual time, with the real route probe against
// loopback HTTP servers (LAN on 127.0.0.1, WAN on 127.0.0.2) and a scripted tunnel driver.
#include "enginefixture.h"

#include <brindle/network/httprouteprobe.h>
#include <brindle/network/networkservice.h>

#include "platform/canceltoken.h"
#include "platform/strictjson.h"

#include <QTest>

using namespace brindle::network;
using namespace testing;
using platformsim::HttpServer;
using platformsim::Reply;
using E = NetworkEvent;

// Registers the event list with Qt's metatype system, so a QList<NetworkEvent> can be held in a
// QVariant.
Q_DECLARE_METATYPE(QList<brindle::network::NetworkEvent>)

namespace {

// The one service id in this file. configuration() puts it in a connection that has a service, and
// init() puts it in the directory's cached TCConfiguration, so the two match.
const QUuid serviceId = *tavori::json::parseUuid(u"6B29FC40-CA47-1067-B31D-00DD010662DA");

// How a loopback server treats the next request. ok gives 204 and unavailable gives 503. refused
// means nothing listens, because applyAnswers closes the server. hang holds the request until the
// test answers or releases it.
enum class Answer { ok, unavailable, refused, hang };

// The handler of every server calls this on each request, so it always reads the current Answer.
Reply replyFor(Answer answer) {
    Reply reply;
    switch (answer) {
    case Answer::ok:
        reply.status = 204;
        break;
    case Answer::unavailable:
        reply.status = 503;
        break;
    case Answer::hang:
        reply.action = Reply::Action::hang;
        break;
    // Leaves the default Reply. Refusal comes from applyAnswers closing the server, not from a
    // reply, and that only happens for lan and wan.
    case Answer::refused:
        break;
    }
    return reply;
}

// Maps each event to the single character that eventText strings together.
char eventName(const NetworkEvent& event) {
    switch (event.kind) {
    case E::Kind::connected:
        // The route's integer value indexes "LWT", so LAN, WAN and tunnel must count 0, 1 and 2. A
        // connected event over the WAN route (1) yields 'W'.
        return "LWT"[int(event.route)];
    case E::Kind::connecting:
        return 'c';
    case E::Kind::retained:
        return 'r';
    case E::Kind::paused:
        return 'p';
    case E::Kind::stopped:
        return 's';
    case E::Kind::failed:
        return 'f';
    }
    // Reached only by a kind value outside the listed enumerators.
    return '?';
}

// Events as a short text: c connecting, L/W/T connected over LAN/WAN/tunnel, r retained,
// p paused, s stopped, f failed.
QByteArray eventText(const QList<NetworkEvent>& events) {
    // An empty list gives an empty text.
    QByteArray text;
    for (const auto& event : events)
        text += eventName(event);
    return text;
}

} // namespace

// A readiness test that refuses the listed addresses with the given error.
class ScriptedReadiness final : public RouteReadiness {
public:
    // refusals maps a route URL to the exception that prepare rethrows for it. prepared records
    // every URL in call order, including URLs that were then cancelled or refused.
    QHash<QString, std::exception_ptr> refusals;
    QStringList prepared;
    QCoro::Task<void> prepare(Route route, tavori::CancelToken token) override {
        // Recorded before any check, so readinessDecidesAmongReachableRoutes can see which route
        // was prepared first even when that one was refused.
        prepared.append(route.url);
        // Cancellation is checked before the refusal lookup, so a cancelled token wins over a
        // scripted refusal.
        token.throwIfCancelled();
        const auto it = refusals.constFind(route.url);
        if (it != refusals.constEnd())
            std::rethrow_exception(*it);
        co_return;
    }
};

// The fixture runs one engine per test. init() builds a fresh manual clock, four loopback servers,
// a scripted tunnel and directory, and the engine on top of them. events receives every
// NetworkEvent the engine reports, in order.
class NetworkServiceTest : public QObject {
    Q_OBJECT

    std::shared_ptr<tavori::ManualClock> clock;
    std::unique_ptr<HttpServer> lan, lan2, wan, tunnelEndpoint;
    // Each server's handler reads its field through a pointer on every request. Setting a field
    // mid-test therefore changes later replies without restarting the server.
    Answer lanAnswer = Answer::ok, lan2Answer = Answer::ok, wanAnswer = Answer::ok, tunnelAnswer = Answer::ok;
    std::shared_ptr<ScriptedTunnel> tunnel;
    std::shared_ptr<ScriptedDirectory> directory;
    std::shared_ptr<NetworkService> engine;
    QList<NetworkEvent> events;

    // The handler keeps the raw Answer pointer, so the field must outlive the server. Returns
    // nullptr when listening fails, which init() turns into a test failure.
    std::unique_ptr<HttpServer> serve(const QHostAddress& address, Answer* answer) {
        auto server =
            std::make_unique<HttpServer>([answer](const platformsim::Request&) { return replyFor(*answer); });
        if (!server->listen(address))
            return nullptr;
        return server;
    }
    Route lanRoute() const { return Route(RouteKind::lan, QString::fromLatin1(lan->origin())); }
    // Unlike the other routes, this URL ends in a slash.
    Route lan2Route() const { return Route(RouteKind::lan, QString::fromLatin1(lan2->origin()) + "/"); }
    Route wanRoute() const { return Route(RouteKind::wan, QString::fromLatin1(wan->origin())); }
    // The URL the tunnel reports once started. Every expected tunnel route is
    // Route(RouteKind::tailcat, tunnelUrl().toString()).
    QUrl tunnelUrl() const { return QUrl(QString::fromLatin1(tunnelEndpoint->origin()) + "/"); }

    // Each call gets a new random id. Direct routes keep the given order. The service id is set
    // only when withService is true, and without it the connection rows end in noRoute rather than
    // the tunnel.
    ConnectionConfiguration configuration(QList<Route> direct, bool withService) const {
        return ConnectionConfiguration{QUuid::createUuid(), direct,
                                       withService ? std::optional<QUuid>(serviceId) : std::nullopt};
    }
    // Refused: nothing listens there any more.
    void applyAnswers() {
        // Only lan and wan are ever closed. lan2 and the tunnel endpoint keep listening whatever
        // their answer.
        if (lanAnswer == Answer::refused)
            lan->close();
        if (wanAnswer == Answer::refused)
            wan->close();
    }
    // Advances the virtual clock through drive until the task finishes. If drive gives up, this
    // throws, so an unfinished task is never read.
    template <typename T>
    T run(QCoro::Task<T> task) {
        Pending<T> pending(std::move(task));
        if (!drive(*clock, [&] { return pending.done(); }))
            throw std::runtime_error("engine call did not finish");
        return pending.get();
    }
    // A connection whose first candidate answers needs no virtual time, and must get none: moved on
    // while that answer is still on its way, the clock would let another candidate's head start
    // lapse first.
    Route connectNow(const ConnectionConfiguration& c) {
        // Waits in real time and never moves the clock, so no head-start timer can lapse while the
        // first answer is still arriving.
        Pending<Route> pending(engine->connect(c));
        if (!pending.wait(20))
            throw std::runtime_error("connection did not finish");
        return pending.get();
    }

private slots:
    void init() {
        clock = std::make_shared<tavori::ManualClock>();
        // The answer fields outlive a single test, so they go back to ok before the new servers
        // read them.
        lanAnswer = lan2Answer = wanAnswer = tunnelAnswer = Answer::ok;
        lan = serve(QHostAddress::LocalHost, &lanAnswer);
        lan2 = serve(QHostAddress::LocalHost, &lan2Answer);
        wan = serve(QHostAddress(QStringLiteral("127.0.0.2")), &wanAnswer);
        tunnelEndpoint = serve(QHostAddress::LocalHost, &tunnelAnswer);
        QVERIFY2(lan && lan2 && wan && tunnelEndpoint, "cannot listen on 127.0.0.1 and 127.0.0.2");
        tunnel = std::make_shared<ScriptedTunnel>();
        // A single scripted start, which succeeds with the endpoint's URL.
        tunnel->outcomes = {tunnelUrl()};
        directory = std::make_shared<ScriptedDirectory>();
        // Version 3 and "tccached" are what staleCachedConfigurationIsRefreshedOnce expects the
        // first tunnel start to receive.
        directory->cachedConfiguration = TCConfiguration(serviceId, 3, QStringLiteral("tccached"));
        events.clear();
        auto probe = HTTPRouteProbe::create(QStringLiteral("/api/health"), 5);
        // No readiness check (nullptr). The event callback appends to events, and the engine runs
        // on the manual clock.
        engine = NetworkService::create(
            directory, tunnel, probe, nullptr, [this](NetworkEvent event) { events.append(event); }, clock);
    }
    void cleanup() {
        // The engine is destroyed first. Held requests are released afterwards, and settle
        // processes what that unblocks, so nothing from this test runs into the next fixture.
        engine.reset();
        for (auto* server : {lan.get(), lan2.get(), wan.get(), tunnelEndpoint.get()})
            if (server)
                server->releaseHanging();
        settle();
    }

    void connection_data() {
        QTest::addColumn<int>("lanAnswer");
        QTest::addColumn<int>("wanAnswer");
        QTest::addColumn<int>("tunnelAnswer");
        QTest::addColumn<QString>("routes"); // L = LAN, W = WAN, 2 = second LAN, in the given order
        QTest::addColumn<bool>("withService");
        QTest::addColumn<QByteArray>("expectedEvents");
        QTest::addColumn<QString>("expectedRoute"); // L, W, 2, T, or an error: noRoute / failover
        // down is the 503 answer. A refused server is closed by applyAnswers.
        const int ok = int(Answer::ok), down = int(Answer::unavailable), refused = int(Answer::refused);
        QTest::newRow("both answer: LAN wins") << ok << ok << ok << "LW" << false << QByteArray("cL") << "L";
        // Listing order does not matter between kinds: LAN is preferred over WAN.
        QTest::newRow("WAN listed first: LAN still first")
            << ok << ok << ok << "WL" << false << QByteArray("cL") << "L";
        // Between two LAN routes the listed order decides, so lan2, listed first, wins.
        QTest::newRow("two LAN routes keep their order")
            << ok << ok << ok << "2L" << false << QByteArray("cL") << "2";
        QTest::newRow("LAN refused: WAN") << refused << ok << ok << "LW" << false << QByteArray("cW") << "W";
        QTest::newRow("LAN 503: WAN") << down << ok << ok << "LW" << true << QByteArray("cW") << "W";
        QTest::newRow("nothing direct, service: tunnel")
            << down << refused << ok << "LW" << true << QByteArray("cT") << "T";
        // With no direct routes the tunnel is used, and no direct server is asked, as checked at
        // the end.
        QTest::newRow("tunnel only") << ok << ok << ok << "" << true << QByteArray("cT") << "T";
        // Without a service there is no tunnel to fall back to, so the attempt fails with a
        // NetworkError.
        QTest::newRow("nothing direct, no service")
            << down << refused << ok << "LW" << false << QByteArray("cf") << "noRoute";
        // The tunnel starts, but its endpoint answers 503. The error is one that FailurePolicy
        // permits to fail over.
        QTest::newRow("tunnel endpoint does not answer")
            << down << down << down << "LW" << true << QByteArray("cf") << "failover";
    }
    void connection() {
        QFETCH(int, lanAnswer);
        QFETCH(int, wanAnswer);
        QFETCH(int, tunnelAnswer);
        QFETCH(QString, routes);
        QFETCH(bool, withService);
        QFETCH(QByteArray, expectedEvents);
        QFETCH(QString, expectedRoute);
        // this-> is needed because QFETCH declared locals of the same names that shadow the
        // fields.
        this->lanAnswer = Answer(lanAnswer);
        this->wanAnswer = Answer(wanAnswer);
        this->tunnelAnswer = Answer(tunnelAnswer);
        QList<Route> direct;
        // byName.value returns a default Route for a character not in the table.
        QHash<QChar, Route> byName{{'L', lanRoute()}, {'W', wanRoute()}, {'2', lan2Route()}};
        for (QChar name : routes)
            direct.append(byName.value(name));
        // Must follow the assignments above, since it reads them to decide which servers to close.
        applyAnswers();

        std::optional<Route> route;
        std::exception_ptr error;
        try {
            // WAN wins only once its head start has lapsed.
            const auto c = configuration(direct, withService);
            // Every other outcome comes from the first answer or an error, and must finish without
            // any virtual time.
            route = expectedRoute == "W" ? run(engine->connect(c)) : connectNow(c);
        } catch (...) {
            error = std::current_exception();
        }
        QCOMPARE(eventText(events), expectedEvents);
        if (expectedRoute == "noRoute" || expectedRoute == "failover") {
            QVERIFY(error);
            QVERIFY(!engine->currentRoute());
            // noRoute must surface as a NetworkError. The failover case only requires that
            // FailurePolicy accepts the error.
            if (expectedRoute == "noRoute")
                QVERIFY_THROWS_EXCEPTION(NetworkError, std::rethrow_exception(error));
            else
                QVERIFY(FailurePolicy::permitsFailover(error));
            // With a service, every failed attempt has stopped the tunnel at least once.
            QVERIFY(tunnel->stops >= (withService ? 1 : 0));
            return;
        }
        QVERIFY(!error);
        if (expectedRoute == "T")
            QCOMPARE(*route, Route(RouteKind::tailcat, tunnelUrl().toString()));
        else
            QCOMPARE(*route, byName.value(expectedRoute[0]));
        QCOMPARE(engine->currentRoute(), route);
        // With a service the tunnel starts exactly once, even when a direct route wins. Without
        // one it never starts.
        QCOMPARE(tunnel->starts.size(), withService ? 1 : 0);
        // A tunnel-only configuration sends no request to either direct server.
        if (routes.isEmpty())
            QCOMPARE(this->lan->requests().size() + this->wan->requests().size(), 0);
    }

    void lanHeadStart_data() {
        // The rows put the LAN head-start boundary between 0.14 and 0.16 virtual seconds. No row
        // sits at 0.15 exactly.
        QTest::addColumn<double>("lanLate"); // virtual seconds between WAN's answer and LAN's
        QTest::addColumn<int>("expectedKind");
        QTest::newRow("LAN together with WAN") << 0.0 << int(RouteKind::lan);
        QTest::newRow("LAN 0.1 s after WAN") << 0.1 << int(RouteKind::lan);
        QTest::newRow("LAN 0.14 s after WAN") << 0.14 << int(RouteKind::lan);
        QTest::newRow("LAN 0.16 s after WAN") << 0.16 << int(RouteKind::wan);
        QTest::newRow("LAN 0.2 s after WAN") << 0.2 << int(RouteKind::wan);
    }
    void lanHeadStart() {
        // WAN answers at once; LAN's request is held and answered `lanLate` later.
        QFETCH(double, lanLate);
        QFETCH(int, expectedKind);
        // LAN's request is held so its answer can be timed against WAN's.
        lanAnswer = Answer::hang;
        Pending<Route> pending(engine->connect(configuration({lanRoute(), wanRoute()}, false)));
        // WAN's answer has arrived once its head-start wait is on the clock.
        QVERIFY(waitUntil([&] { return lan->hanging() == 1 && clock->pendingTimers() == 1; }));
        clock->advance(lanLate);
        // Answers the held LAN request with 204.
        lan->answerHanging(replyFor(Answer::ok));
        // Virtual time stays put until the late answer has reached the probe.
        QVERIFY(waitUntil([&] { return pending.done() || clock->pendingTimers() == 0; }));
        // Only now is virtual time driven onward, letting the head-start timer fire if LAN came
        // too late.
        QVERIFY(drive(*clock, [&] { return pending.done(); }));
        QCOMPARE(int(pending.get().kind), expectedKind);
        QCOMPARE(eventText(events),
                 expectedKind == int(RouteKind::lan) ? QByteArray("cL") : QByteArray("cW"));
    }

    void stopDuringConnection() {
        lanAnswer = Answer::hang;
        Pending<Route> pending(engine->connect(configuration({lanRoute()}, true)));
        QVERIFY(waitUntil([&] { return lan->hanging() == 1; }));
        // stop() finishes while the LAN probe is still held.
        run(engine->stop());
        // Releasing the probe afterwards lets the connection see that it was stopped.
        lan->releaseHanging();
        QVERIFY(drive(*clock, [&] { return pending.done(); }));
        QVERIFY_THROWS_EXCEPTION(NetworkError, pending.get());
        try {
            // The call above already proved that it throws. This one checks the error kind.
            pending.get();
        } catch (const NetworkError& error) {
            QVERIFY(error.kind == NetworkError::Kind::superseded);
        }
        // No 'f': a connection ended by stop() reports only the stop.
        QCOMPARE(eventText(events), QByteArray("cs"));
        QVERIFY(!engine->currentRoute());
        QVERIFY(tunnel->stops >= 1);
    }

    void stopWithoutStandbyStillStopsTunnel() {
        // Nothing is connected or warming, yet the tunnel is still stopped once and 's' is
        // reported.
        run(engine->stop());
        QCOMPARE(tunnel->stops, 1);
        QCOMPARE(eventText(events), QByteArray("s"));
    }

    void recoveryRetestKeepsRoute() {
        const auto c = configuration({lanRoute(), wanRoute()}, false);
        connectNow(c);
        QList<double> checkedAt;
        // Replaces the handler after connecting: the first recovery test gets 503 and the re-test
        // gets 204. Each request records its virtual time.
        lan->setHandler([&checkedAt, this](const platformsim::Request&) {
            checkedAt.append(clock->uptime());
            return replyFor(checkedAt.size() == 1 ? Answer::unavailable : Answer::ok);
        });
        QCOMPARE(run(engine->recover(c)), lanRoute());
        // One re-test, half a second after the first failure (virtual time moves in 0.05 s steps).
        QCOMPARE(checkedAt.size(), 2);
        QVERIFY2(checkedAt[1] - checkedAt[0] >= 0.5 && checkedAt[1] - checkedAt[0] < 0.6,
                 qPrintable(QString::number(checkedAt[1] - checkedAt[0])));
        // 'r' and no new 'c': the route was retained without reconnecting.
        QCOMPARE(eventText(events), QByteArray("cLr"));
    }

    void recoveryFailingTwiceReconnectsWithoutRoute() {
        const auto c = configuration({lanRoute(), wanRoute()}, false);
        connectNow(c);
        lanAnswer = Answer::unavailable;
        // Both LAN tests fail, so recovery reconnects, and WAN is the only route left in the race.
        QCOMPARE(run(engine->recover(c)), wanRoute());
        QCOMPARE(eventText(events), QByteArray("cLcW"));
        // The twice-failed LAN route stays blocked past the current time.
        QVERIFY(engine->recovery().blockedUntil(lanRoute().key()) > clock->uptime());
        // The blocked LAN address was left out of the race.
        QCOMPARE(lan->requests().size(), 3);
    }

    void recoveryKeepsRouteReportedHealthy() {
        const auto c = configuration({lanRoute()}, false);
        connectNow(c);
        lanAnswer = Answer::unavailable;
        Pending<Route> pending(engine->recover(c));
        // Two requests are the connect probe and the failed first recovery test, so recover is now
        // waiting to re-test.
        QVERIFY(waitUntil([&] { return lan->requests().size() == 2; }));
        // A healthy report during that wait makes recovery keep LAN, even though LAN still answers
        // 503.
        engine->recordHealthy();
        QVERIFY(drive(*clock, [&] { return pending.done(); }));
        QCOMPARE(pending.get(), lanRoute());
        QCOMPARE(eventText(events), QByteArray("cLr"));
    }

    void recoveryWithNonFailoverErrorKeepsRoute() {
        const auto c = configuration({lanRoute()}, false);
        connectNow(c);
        // 404 is not an error that permits failover, so recover throws and does not reconnect.
        lan->setHandler([](const platformsim::Request&) { return Reply{404}; });
        QVERIFY_THROWS_EXCEPTION(NetworkError, run(engine->recover(c)));
        QCOMPARE(engine->currentRoute(), lanRoute());
        QCOMPARE(eventText(events), QByteArray("cL"));
    }

    void promotionTimeline() {
        const auto c = configuration({lanRoute()}, true);
        lanAnswer = Answer::unavailable;
        // LAN answers 503 at connect, so the tunnel becomes the route and the clock time of that
        // activation is taken.
        QCOMPARE(connectNow(c).kind, RouteKind::tailcat);
        const double activatedAt = clock->uptime();
        lanAnswer = Answer::ok;
        std::optional<Route> promotable;
        double at = 0;
        // At most 14 steps of 5 s, that is 70 s. The loop ends at the first promotable answer.
        for (int i = 1; i <= 14 && !promotable; ++i) {
            clock->advance(5);
            promotable = run(engine->considerPromotion(lanRoute()));
            at = clock->uptime() - activatedAt;
        }
        QVERIFY(promotable);
        // Exactly 60.0: the twelfth 5 s step after activation.
        QCOMPARE(at, 60.0);
        run(engine->preparePromotion(*promotable));
        const int stopsBefore = tunnel->stops;
        // The commit names the route it replaces. It succeeds only while that is still the current
        // route.
        run(engine->commitPromotion(*promotable, Route(RouteKind::tailcat, tunnelUrl().toString())));
        QCOMPARE(engine->currentRoute(), lanRoute());
        QCOMPARE(tunnel->stops, stopsBefore); // the tunnel stays up as the standby
        // The promotion reports 'L' with no 'c' before it.
        QCOMPARE(eventText(events), QByteArray("cTL"));
        // The route changed since: a commit prepared from the old one is refused.
        QVERIFY_THROWS_EXCEPTION(
            NetworkError,
            run(engine->commitPromotion(*promotable, Route(RouteKind::tailcat, tunnelUrl().toString()))));
    }

    // Only a strictly better kind is a candidate; one of the same or a worse kind is not even
    // probed, however long it answers.
    void promotionCandidates_data() {
        QTest::addColumn<int>("candidateKind");
        QTest::addColumn<double>("promotableAfter"); // seconds after the activation, -1 never
        QTest::newRow("LAN while WAN is active") << int(RouteKind::lan) << 60.0;
        QTest::newRow("another WAN route while WAN is active") << int(RouteKind::wan) << -1.0;
        QTest::newRow("a tunnel route while WAN is active") << int(RouteKind::tailcat) << -1.0;
    }
    void promotionCandidates() {
        QFETCH(int, candidateKind);
        QFETCH(double, promotableAfter);
        connectNow(configuration({wanRoute()}, false));
        const double activatedAt = clock->uptime();
        // The URL is always lan2's and only the kind changes, so the kind alone decides candidacy.
        const Route candidate(RouteKind(candidateKind), QString::fromLatin1(lan2->origin()) + "/");
        std::optional<double> promotedAfter;
        // 24 steps of 5 s cover 120 s, twice the 60 s a LAN candidate needs.
        for (int i = 0; i < 24 && !promotedAfter; ++i) {
            clock->advance(5);
            if (run(engine->considerPromotion(candidate)))
                promotedAfter = clock->uptime() - activatedAt;
        }
        if (promotableAfter < 0) {
            QVERIFY(!promotedAfter);
            QCOMPARE(lan2->requests().size(), 0);
            return;
        }
        QVERIFY(promotedAfter);
        QCOMPARE(*promotedAfter, promotableAfter);
        // One probe per consideration: 60 / 5 gives 12 requests for the LAN row.
        QCOMPARE(lan2->requests().size(), qsizetype(promotableAfter / 5));
    }

    // A committed promotion holds the next one off for 60 s and restarts every streak: a LAN
    // route that came back while the WAN route took over cannot take over right after it.
    void promotionHoldsOffTheNextOne() {
        const auto c = configuration({lanRoute(), wanRoute()}, true);
        // Both direct routes answer 503, so the connection goes to the tunnel.
        lanAnswer = wanAnswer = Answer::unavailable;
        QCOMPARE(connectNow(c).kind, RouteKind::tailcat);
        const Route tunnelRoute(RouteKind::tailcat, tunnelUrl().toString());
        wanAnswer = Answer::ok;
        std::optional<int> wanPromotedAt, lanPromotableAt;
        for (int t = 5; t <= 180 && !lanPromotableAt; t += 5) {
            clock->advance(5);
            // LAN comes back at 35 s, while WAN's streak is still building.
            if (t == 35)
                lanAnswer = Answer::ok;
            if (!wanPromotedAt) {
                // WAN is promoted and committed in the same step in which it first becomes
                // promotable.
                if (const auto w = run(engine->considerPromotion(wanRoute()))) {
                    run(engine->preparePromotion(*w));
                    run(engine->commitPromotion(*w, tunnelRoute));
                    wanPromotedAt = t;
                }
            }
            // LAN is considered every step, including those before 35 s when it still fails.
            if (run(engine->considerPromotion(lanRoute())))
                lanPromotableAt = t;
        }
        QCOMPARE(wanPromotedAt, std::optional<int>(60));
        // 120 is WAN's commit at 60 s plus the 60 s hold-off and restarted streak, even though LAN
        // has answered since 35 s.
        QCOMPARE(lanPromotableAt, std::optional<int>(120));
        QCOMPARE(engine->currentRoute(), wanRoute());
        // Only WAN was committed. LAN was merely found promotable, so no 'L' appears.
        QCOMPARE(eventText(events), QByteArray("cTW"));
    }

    // A committed promotion supersedes every step begun on the route it replaced: a promotion
    // check of another route, or a recovery test of the replaced route, ends as superseded when
    // its probe answers, and changes neither the route nor the streaks.
    void promotionSupersedesOlderSteps_data() {
        QTest::addColumn<bool>("recovery");
        QTest::newRow("promotion check of another route") << false;
        QTest::newRow("recovery test of the replaced route") << true;
    }
    void promotionSupersedesOlderSteps() {
        QFETCH(bool, recovery);
        const auto c = configuration({lanRoute(), wanRoute()}, true);
        lanAnswer = wanAnswer = Answer::unavailable;
        QCOMPARE(connectNow(c).kind, RouteKind::tailcat);
        const Route tunnelRoute(RouteKind::tailcat, tunnelUrl().toString());
        wanAnswer = Answer::ok;
        std::optional<Route> promotable;
        for (int i = 0; i < 14 && !promotable; ++i) {
            clock->advance(5);
            promotable = run(engine->considerPromotion(wanRoute()));
        }
        QVERIFY(promotable);
        run(engine->preparePromotion(*promotable));

        // A recovery tests the active tunnel route, so its endpoint is held. A promotion check
        // probes LAN, so lan is held.
        HttpServer* held = recovery ? tunnelEndpoint.get() : lan.get();
        (recovery ? tunnelAnswer : lanAnswer) = Answer::hang;
        // Wraps tasks of different result types into Task<void>, so either step fits one
        // Pending<void>.
        const auto ignore = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
        Pending<void> older(recovery ? ignore(engine->recover(c))
                                     : ignore(engine->considerPromotion(lanRoute())));
        QVERIFY(waitUntil([&] { return held->hanging() == 1; }));
        // The commit happens while the older step's probe is still held.
        run(engine->commitPromotion(*promotable, tunnelRoute));
        const int startsBefore = int(tunnel->starts.size());
        (recovery ? tunnelAnswer : lanAnswer) = Answer::ok; // a retest would now pass
        held->releaseHanging();
        QVERIFY(drive(*clock, [&] { return older.done(); }));
        QVERIFY2(older.error(), "the older step went on as if nothing had changed");
        try {
            std::rethrow_exception(older.error());
        } catch (const NetworkError& error) {
            QVERIFY(error.kind == NetworkError::Kind::superseded);
        } catch (...) {
            QFAIL("the older step did not end as superseded");
        }
        QCOMPARE(engine->currentRoute(), wanRoute());
        QCOMPARE(eventText(events), QByteArray("cTW"));
        QCOMPARE(int(tunnel->starts.size()), startsBefore);
        // The superseded steps recorded no failure, so neither route is blocked.
        QCOMPARE(engine->recovery().blockedUntil(tunnelRoute.key()), 0.0);
        QCOMPARE(engine->recovery().blockedUntil(lanRoute().key()), 0.0);
    }

    // Cancelled while the probe waits for an answer that the route holds back: the caller gets
    // the cancellation, never a route failure. A recovery keeps its route and reconnects
    // nothing; a promotion check records no failed observation.
    void cancelledWhileTheProbeWaits_data() {
        QTest::addColumn<bool>("promotion");
        QTest::newRow("recovery test of the active route") << false;
        QTest::newRow("promotion check of a better route") << true;
    }
    void cancelledWhileTheProbeWaits() {
        QFETCH(bool, promotion);
        // For a promotion the active route is WAN with LAN as the better candidate. For a recovery
        // LAN itself is active.
        const auto c = configuration(promotion ? QList<Route>{wanRoute()} : QList<Route>{lanRoute()}, false);
        const Route active = connectNow(c);
        if (promotion) {
            // A first successful check is not yet enough to promote, but it counts one success.
            QCOMPARE(run(engine->considerPromotion(lanRoute())), std::nullopt);
            QCOMPARE(engine->recovery().successCount(lanRoute().key()), 1);
        }
        lanAnswer = Answer::hang;
        const tavori::CancelToken token;
        const auto ignore = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
        Pending<void> pending(promotion ? ignore(engine->considerPromotion(lanRoute(), token))
                                        : ignore(engine->recover(c, token)));
        QVERIFY(waitUntil([&] { return lan->hanging() == 1; }));
        token.cancel();
        QVERIFY(drive(*clock, [&] { return pending.done(); }));
        QVERIFY(tavori::isCancellation(pending.error()));
        QCOMPARE(engine->currentRoute(), active);
        QCOMPARE(eventText(events), QByteArray(promotion ? "cW" : "cL"));
        QCOMPARE(engine->recovery().blockedUntil(lanRoute().key()), 0.0);
        // The cancelled promotion check left the single earlier success unchanged. The recovery
        // case never had one.
        QCOMPARE(engine->recovery().successCount(lanRoute().key()), promotion ? 1 : 0);
        // Two LAN requests either way. The promotion case made the earlier check and the held one,
        // and the recovery case made the connect probe and the held test.
        QCOMPARE(lan->requests().size(), 2); // nothing tested after the cancellation
    }

    void failedCandidateIsOnlyAnObservation() {
        const auto c = configuration({wanRoute()}, false);
        connectNow(c);
        // Nothing listens at LAN any more, so the candidate check fails.
        lan->close();
        QCOMPARE(run(engine->considerPromotion(lanRoute())), std::nullopt);
        engine->promotionFailed(lanRoute());
        // promotionFailed blocks the route for exactly 60 s from the current virtual time.
        QCOMPARE(engine->recovery().blockedUntil(lanRoute().key()), clock->uptime() + 60);
    }

    void standbyReusedBetweenConnections() {
        const auto c = configuration({}, true);
        connectNow(c);
        // The second connection takes the tunnel kept up after the first, so there is still one
        // start.
        connectNow(c);
        QCOMPARE(tunnel->starts.size(), 1);
        QCOMPARE(eventText(events), QByteArray("cTcT"));
    }

    void staleCachedConfigurationIsRefreshedOnce() {
        // refused() comes from the fixture. The first start fails with it, and the second succeeds
        // with the endpoint URL.
        tunnel->outcomes = {refused(), tunnelUrl()};
        directory->refreshed = TCConfiguration(serviceId, 4, QStringLiteral("tcfresh"));
        QCOMPARE(connectNow(configuration({}, true)).kind, RouteKind::tailcat);
        QCOMPARE(tunnel->starts.size(), 2);
        QCOMPARE(tunnel->starts[0].tc, QStringLiteral("tccached"));
        QCOMPARE(tunnel->starts[1].tc, QStringLiteral("tcfresh"));
        // The cached configuration is refreshed exactly once, before the second start.
        QCOMPARE(directory->refreshCalls, 1);
        QCOMPARE(tunnel->stops, 2); // the clean-up before the warm-up, then the failed attempt
    }

    void nonFailoverTunnelErrorIsNotRefreshed() {
        // A configuration error does not permit failover, so no refresh is tried.
        tunnel->outcomes = {std::make_exception_ptr(NetworkError::invalidConfiguration())};
        QVERIFY_THROWS_EXCEPTION(NetworkError, connectNow(configuration({}, true)));
        QCOMPARE(directory->refreshCalls, 0);
        QCOMPARE(eventText(events), QByteArray("cf"));
        // The failed standby is not scheduled again: either its retry is infinitely far off or
        // nothing is warming.
        QVERIFY(engine->standbyRetryAt() == std::numeric_limits<double>::infinity() ||
                !engine->warmingService());
    }

    // A standby whose warm-up failed is never handed out again: the next connection that needs
    // the tunnel warms up anew, and gets it.
    void failedStandbyIsNotHandedOutAgain() {
        tunnel->outcomes = {refused(), refused(), tunnelUrl()}; // the cached and the refreshed start
        const auto c = configuration({lanRoute()}, true);
        // LAN answers, so connecting returns at once while the tunnel warm-up fails in the
        // background.
        QCOMPARE(connectNow(c).kind, RouteKind::lan);
        QVERIFY(drive(*clock, [&] { return engine->standbyFailed(); }));
        // Two starts: the one with the cached configuration and the one with the refreshed
        // configuration.
        QCOMPARE(tunnel->starts.size(), 2);
        lanAnswer = Answer::unavailable;
        std::optional<Route> route;
        try {
            // Driven with run because LAN now fails and a new tunnel warm-up has to finish.
            route = run(engine->connect(c));
        } catch (const std::exception&) {
            QFAIL("the connection was handed the failed warm-up");
        }
        QCOMPARE(route->kind, RouteKind::tailcat);
        // The third scripted outcome is the endpoint URL, so the fresh warm-up succeeds.
        QCOMPARE(tunnel->starts.size(), 3);
        QVERIFY(!engine->standbyFailed());
        QCOMPARE(eventText(events), QByteArray("cLcT"));
    }

    void standbyBackoffAndRetry() {
        // Direct LAN works; the tunnel warm-up fails with a failover error every time.
        tunnel->outcomes = {refused()};
        // The refresh fails too, so every warm-up ends in a failover error.
        directory->refreshed = refused();
        const auto c = configuration({lanRoute()}, true);
        connectNow(c);
        QVERIFY(drive(*clock, [&] { return engine->standbyFailed(); }));
        QCOMPARE(engine->standbyFailures(), 1);
        const double retryAt = engine->standbyRetryAt();
        // After the first failure the retry waits 60 s.
        QCOMPARE(retryAt, clock->uptime() + 60);
        const qsizetype startsAfterFirst = tunnel->starts.size();
        // One second short of the retry time, maintainStandby starts nothing.
        clock->advance(59);
        engine->maintainStandby(c);
        settle();
        QCOMPARE(tunnel->starts.size(), startsAfterFirst);
        // At exactly 60 s the retry begins.
        clock->advance(1);
        engine->maintainStandby(c);
        QVERIFY(drive(*clock, [&] { return engine->standbyFailures() == 2; }));
        QVERIFY(tunnel->starts.size() > startsAfterFirst);
        // The second failure doubles the wait to 120 s.
        QCOMPARE(engine->standbyRetryAt(), clock->uptime() + 120);
        for (int failures = 3; failures <= 5; ++failures) {
            // Jumps straight to each scheduled retry, then waits until a new retry time lies
            // ahead.
            clock->advance(engine->standbyRetryAt() - clock->uptime());
            engine->maintainStandby(c);
            QVERIFY(drive(*clock, [&] { return engine->standbyRetryAt() > clock->uptime(); }));
        }
        QCOMPARE(engine->standbyFailures(), 4);
        // After the loop there are 4 failures, and the next retry is 300 s away.
        QCOMPARE(engine->standbyRetryAt(), clock->uptime() + 300);
        // A default-constructed configuration makes maintainStandby throw at the call itself.
        QVERIFY_THROWS_EXCEPTION(NetworkError, engine->maintainStandby(ConnectionConfiguration{}));
    }

    void background_data() {
        QTest::addColumn<QString>(
            "script"); // B background, F foreground, X time expired, digits: seconds to wait
        QTest::addColumn<QByteArray>("expectedEvents");
        QTest::addColumn<QList<double>>("pausesAt");
        // Returning to the foreground within the 10 s grace re-tests and keeps the route ('r'),
        // with no pause.
        QTest::newRow("foreground within the grace period: no pause")
            << "B 5 F 10" << QByteArray("cLr") << QList<double>{};
        QTest::newRow("grace period over: one pause") << "B 10 1" << QByteArray("cLp") << QList<double>{10};
        // An expiry pauses at once and ends the grace wait, so there is no second pause at 10 s.
        QTest::newRow("time expired at 3 s: pause then, not at 10 s")
            << "B 3 X 10" << QByteArray("cLp") << QList<double>{3};
        QTest::newRow("time expired in the foreground: nothing")
            << "X 10" << QByteArray("cL") << QList<double>{};
        // The second background at 5 s restarts the grace period, so the single pause falls at 15
        // s.
        QTest::newRow("two backgrounds 5 s apart: only the second pauses")
            << "B 5 B 20" << QByteArray("cLp") << QList<double>{15};
    }
    void background() {
        QFETCH(QString, script);
        QFETCH(QByteArray, expectedEvents);
        QFETCH(QList<double>, pausesAt);
        const auto c = configuration({lanRoute()}, false);
        connectNow(c);
        const double start = clock->uptime();
        // Shared and copied into the lambda, so the pause callback keeps its own references to the
        // list and the clock.
        auto pauses = std::make_shared<QList<double>>();
        auto clockRef = clock;
        NetworkService::PauseStreams pause = [pauses, clockRef]() -> QCoro::Task<void> {
            pauses->append(clockRef->uptime());
            co_return;
        };
        // Holds every started task alive until the final drive sees it done.
        std::vector<std::unique_ptr<Pending<void>>> waiting;
        std::unique_ptr<Pending<Route>> foreground;
        for (const QString& step : script.split(' ')) {
            if (step == "B")
                waiting.push_back(std::make_unique<Pending<void>>(engine->enteredBackground(pause)));
            else if (step == "X")
                waiting.push_back(std::make_unique<Pending<void>>(engine->backgroundTimeExpired(pause)));
            else if (step == "F")
                foreground = std::make_unique<Pending<Route>>(engine->enteredForeground(c));
            else
                for (int i = 0; i < step.toInt() * 10; ++i) {
                    // Steps of 0.1 s, with settle between them, so a timer due at a step is
                    // handled before the clock moves again.
                    clock->advance(0.1);
                    settle(2);
                }
            // Lets the coroutines this step started reach their waits before the next step.
            settle(5);
        }
        QVERIFY(drive(*clock, [&] {
            return std::all_of(waiting.begin(), waiting.end(), [](const auto& p) { return p->done(); }) &&
                   (!foreground || foreground->done());
        }));
        QList<double> relative;
        for (double at : *pauses)
            relative.append(std::round((at - start) * 10) / 10);
        QCOMPARE(relative, pausesAt);
        QCOMPARE(eventText(events), expectedEvents);
    }

    void cancelledGracePeriodPausesAtOnce() {
        connectNow(configuration({lanRoute()}, false));
        int pauses = 0;
        NetworkService::PauseStreams pause = [&pauses]() -> QCoro::Task<void> {
            ++pauses;
            co_return;
        };
        tavori::CancelToken token;
        Pending<void> pending(engine->enteredBackground(pause, token));
        // Two seconds into the grace period, well before it would end.
        clock->advance(2);
        token.cancel();
        // Waits without advancing the clock: the cancellation itself must trigger the pause.
        QVERIFY(pending.wait());
        QCOMPARE(pauses, 1);
        QCOMPARE(eventText(events), QByteArray("cLp"));
    }

    void foregroundWithoutRouteConnects() {
        // With no current route, coming to the foreground makes a full connection.
        QCOMPARE(run(engine->enteredForeground(configuration({wanRoute()}, false))), wanRoute());
        QCOMPARE(eventText(events), QByteArray("cW"));
    }

    void readinessDecidesAmongReachableRoutes_data() {
        QTest::addColumn<bool>("failover");
        QTest::addColumn<QByteArray>("expectedEvents");
        QTest::newRow("a failover error moves on to the next route") << true << QByteArray("cW");
        QTest::newRow("another error ends the attempt") << false << QByteArray("cf");
    }
    void readinessDecidesAmongReachableRoutes() {
        QFETCH(bool, failover);
        QFETCH(QByteArray, expectedEvents);
        auto readiness = std::make_shared<ScriptedReadiness>();
        // 503 permits failover and 403 does not. The refusal applies only to the LAN URL.
        readiness->refusals.insert(lanRoute().url,
                                   std::make_exception_ptr(NetworkError::http(failover ? 503 : 403)));
        // Replaces the fixture's engine with one that consults the scripted readiness.
        engine = NetworkService::create(
            directory, tunnel, HTTPRouteProbe::create(QStringLiteral("/api/health"), 5), readiness,
            [this](NetworkEvent event) { events.append(event); }, clock);
        std::optional<Route> route;
        try {
            // WAN is listed first, yet LAN is prepared first because LAN is preferred.
            route = connectNow(configuration({wanRoute(), lanRoute()}, false));
        } catch (const NetworkError&) {
        }
        QCOMPARE(eventText(events), expectedEvents);
        QCOMPARE(readiness->prepared.first(), lanRoute().url);
        if (failover)
            QCOMPARE(route, wanRoute());
        else
            QVERIFY(!engine->currentRoute());
    }

    void invalidConfigurationChangesNothing() {
        // No direct route and no service: the engine throws before reporting any event.
        QVERIFY_THROWS_EXCEPTION(NetworkError, run(engine->connect(configuration({}, false))));
        QVERIFY(events.isEmpty());
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(NetworkServiceTest)
#include "tst_networkservice.moc"
