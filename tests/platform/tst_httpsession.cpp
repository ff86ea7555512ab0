/*
 * Checks HttpSession against servers the test runs on the loopback address: statuses as answers,
 * HTTP/1.1 body framings, transport failures mapped to UrlError codes, idle and whole-time bounds
 * on an injected clock, cancellation, redirect following with its limit and credential rules, body
 * and header bounds, status-only requests, and no cookies. The helpers start or await a send and
 * reduce its end to an Outcome holding either the response or the error code. EitherSchemeServer
 * serves plain HTTP and TLS on one port so that a redirect can change the scheme alone. Tests that
 * use virtual time move the clock only after the server has seen the request, so the real exchange
 * always comes before the time step.
 */
#include "countingclock.h"
#include "platform/httpsession.h"
#include "platform/urlerror.h"
#include "rawhttpserver.h"

#include "platform/waitfor.h"
#include "testcertificates.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <sys/socket.h>

using namespace tavori;

namespace {

// The end of one send: the response if send returned, the error code if it threw UrlError.
// timedOut returns both empty when one of its own steps fails, so any comparison with an expected
// code then fails.
struct Outcome {
    std::optional<HttpResponse> response;
    std::optional<UrlError::Code> error;
};

// Blocks in waitFor until the send ends. Only UrlError is caught, so any other exception leaves
// the test function. The token is default-constructed unless the caller passes one.
Outcome run(HttpSession& session, HttpRequest request, CancelToken token = {}) {
    Outcome outcome;
    try {
        outcome.response = tavori::waitFor(session.send(std::move(request), token));
    } catch (const UrlError& error) {
        outcome.error = error.code;
    }
    return outcome;
}

// Sends to a server that never answers and moves virtual time on only once the request is there
// (the exchange itself is real): first by `before`, after which the send must still wait, then
// by `after`.
// Starts the send and gives its outcome once it has ended, while the test goes on.
std::shared_ptr<std::optional<Outcome>> started(HttpSession& session, HttpRequest request) {
    // Shared between the caller and the coroutine so the slot stays alive for whichever side
    // outlives the other; it stays empty until the send ends.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    // A capture-less lambda called at once: every argument is a coroutine parameter, so it lives
    // in the coroutine frame across suspensions. The session is taken by reference and must
    // outlive the send.
    [](HttpSession& s, HttpRequest r, std::shared_ptr<std::optional<Outcome>> out) -> QCoro::Task<void> {
        Outcome o;
        try {
            o.response = co_await s.send(std::move(r), {});
        } catch (const UrlError& error) {
            o.error = error.code;
        }
        *out = o;
    }(session, std::move(request), outcome);
    return outcome;
}

// Returns an empty Outcome if the request never reaches the server within 10 s, if the send has
// already ended after `before` alone, or if it has not ended within 10 s after `after`.
Outcome timedOut(HttpSession& session, HttpRequest request, const RawHttpServer& server, ManualClock& clock,
                 double before, double after) {
    const auto outcome = started(session, std::move(request));
    // The count before the send, because the same server may keep requests from earlier calls.
    const qsizetype seen = server.requests.size();
    if (!QTest::qWaitFor([&] { return server.requests.size() > seen; }, 10000))
        return {};
    clock.advance(before);
    // Real time for the session to react to the clock step; a send ended too early shows up in the
    // next check.
    QTest::qWait(20);
    if (outcome->has_value())
        return {};
    clock.advance(after);
    if (!QTest::qWaitFor([&] { return outcome->has_value(); }, 10000))
        return {};
    return outcome->value_or(Outcome{});
}

// One port that speaks plain HTTP and HTTPS alike, telling them apart by the first byte a client
// sends (a TLS handshake begins with 0x16): a redirect can then change only the scheme.
class EitherSchemeServer : public QTcpServer {
public:
    // `tls` says whether the connection opened with a TLS handshake; `text` is what had been read
    // when a blank line first appeared, so the header block and anything that came with it.
    struct Request {
        bool tls = false;
        QByteArray text;
    };
    using Handler = std::function<void(QSslSocket*, const Request&)>;

    // Listens at once; callers check isListening. The certificates are held by reference and must
    // outlive the server.
    EitherSchemeServer(const platformsim::TestCertificates& certificates, const QHostAddress& host,
                       quint16 port, Handler handler)
        : certificates_(certificates), handler_(std::move(handler)) {
        listen(host, port);
    }
    // Uses the address and port actually bound, so a server made with port 0 gives the port the
    // system picked.
    QByteArray url(const char* scheme, const QByteArray& path) const {
        return QByteArray(scheme) + "://" + serverAddress().toString().toLatin1() + ':' +
               QByteArray::number(serverPort()) + path;
    }
    // Every request from every connection, in arrival order; the handler sees the entry just
    // appended.
    QList<Request> requests;

protected:
    // Takes the raw descriptor so that nothing reads from it before the first byte can be peeked.
    void incomingConnection(qintptr fd) override {
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier, fd] {
            // Disabled at once so the choice is made only once, and freed later because this runs
            // inside the notifier's own signal.
            notifier->setEnabled(false);
            notifier->deleteLater();
            char first = 0;
            // MSG_PEEK leaves the byte queued, so the handshake or the plain request still reads
            // it. A failed peek or a closed peer (recv not 1) counts as plain.
            const bool tls = ::recv(int(fd), &first, 1, MSG_PEEK) == 1 && first == 0x16;
            auto* socket = new QSslSocket(this);
            socket->setSocketDescriptor(fd);
            // The per-connection read buffer lives on the heap and is freed when the socket is
            // destroyed.
            auto* buffer = new QByteArray;
            connect(socket, &QObject::destroyed, this, [buffer] { delete buffer; });
            // A closed connection frees its socket, and through the connection above, its buffer.
            connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer, tls] {
                *buffer += socket->readAll();
                // Only header blocks are awaited; request bodies are never waited for.
                if (!buffer->contains("\r\n\r\n"))
                    return;
                // Stored and cleared before the handler runs, so a further request on the same
                // connection starts from an empty buffer.
                requests.append({tls, *buffer});
                buffer->clear();
                handler_(socket, requests.last());
            });
            // For TLS the server side of the handshake starts only after readyRead is connected,
            // so decrypted data reaches the same slot.
            if (tls) {
                socket->setLocalCertificate(certificates_.leaf);
                socket->setPrivateKey(certificates_.key);
                socket->startServerEncryption();
            }
        });
    }

private:
    const platformsim::TestCertificates& certificates_;
    Handler handler_;
};

// A request with only the URL set; every other field keeps the HttpRequest default.
HttpRequest get(const QByteArray& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

} // namespace

class HttpSessionTest : public QObject {
    Q_OBJECT

private slots:
    // Error statuses among them: each must come back as a response with its status and body, never
    // as a UrlError.
    void statusIsAnAnswer_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("200") << 200;
        QTest::newRow("401") << 401;
        QTest::newRow("404") << 404;
        QTest::newRow("409") << 409;
        QTest::newRow("503") << 503;
    }
    void statusIsAnAnswer() {
        QFETCH(int, status);
        RawHttpServer server(
            [status](QTcpSocket* s, const QByteArray&) { RawHttpServer::answer(s, status, "{}"); });
        HttpSession session;
        const Outcome outcome = run(session, get(server.url("/api")));
        QVERIFY(outcome.response);
        QCOMPARE(outcome.response->status, status);
        QCOMPARE(outcome.response->body, QByteArray("{}"));
    }

    // The framings of an HTTP/1.1 body: by length, in chunks (with extensions and trailers), up
    // to the end of the connection; an interim 100 answer comes before the real one. What does
    // not frame is no HTTP answer.
    void framings_data() {
        // An empty error column means the row expects a response with the given body.
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<UrlError::Code>>("error");
        const std::optional<UrlError::Code> none;
        const auto malformed = std::optional(UrlError::Code::badServerResponse);
        QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                                << QByteArray("hello") << none;
        // Chunk sizes are hex: 4 gives "Wiki", 5 with the ignored extension ";x=y" gives "pedia",
        // 0 ends the body, then one trailer and a blank line; the body is "Wikipedia".
        QTest::newRow("chunks") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              "4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n")
                                << QByteArray("Wikipedia") << none;
        // No length and no chunking: the body runs until the server closes, which it does right
        // after writing.
        QTest::newRow("to the end") << QByteArray("HTTP/1.0 200 OK\r\n\r\nuntil close")
                                    << QByteArray("until close") << none;
        // The 100 answer must be skipped and the 200 after it taken as the answer.
        QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            << QByteArray("ok") << none;
        QTest::newRow("no status line") << QByteArray("hello\r\n\r\n") << QByteArray() << malformed;
        // "zz" is no hex number, so the chunk size cannot be read.
        QTest::newRow("bad chunk size")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << QByteArray()
            << malformed;
        // 4096 digits with no line end: although the server closes right after, the row expects
        // badServerResponse, not a lost connection.
        QTest::newRow("chunk-size line without end")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + QByteArray(4096, '1')
            << QByteArray() << malformed;
        QTest::newRow("header line without a colon")
            << QByteArray("HTTP/1.1 200 OK\r\nno colon\r\n\r\n") << QByteArray() << malformed;
    }
    void framings() {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, body);
        QFETCH(std::optional<UrlError::Code>, error);
        // Writes the row's bytes whatever was asked, then closes.
        RawHttpServer server([&](QTcpSocket* s, const QByteArray&) {
            s->write(answer);
            s->disconnectFromHost();
        });
        HttpSession session;
        const Outcome outcome = run(session, get(server.url()));
        QCOMPARE(outcome.error, error);
        // The body is checked only on success; on an error the response is empty.
        if (!error)
            QCOMPARE(outcome.response->body, body);
    }

    void transportFailures() {
        // A body cut short after the status line is a lost connection, never a 200.
        RawHttpServer cut([](QTcpSocket* s, const QByteArray&) {
            // Promises 100 bytes and sends 5 before closing.
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
            s->flush();
            s->disconnectFromHost();
        });
        HttpSession session;
        QCOMPARE(run(session, get(cut.url())).error, UrlError::Code::networkConnectionLost);

        // Listening on port 0 gets a free port; closing it again leaves a port where a connection
        // is refused.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        const QByteArray refused = "http://127.0.0.1:" + QByteArray::number(closed.serverPort()) + "/";
        closed.close();
        QCOMPARE(run(session, get(refused)).error, UrlError::Code::cannotConnectToHost);
        // The .invalid top-level domain is reserved and never resolves.
        QCOMPARE(run(session, get("http://nowhere.invalid/")).error, UrlError::Code::cannotFindHost);
        QCOMPARE(run(session, get("not a url")).error, UrlError::Code::badURL);
    }

    // A silent server times out on the session's clock, and a cancel stays a cancel.
    void timeOutAndCancelStayApart() {
        // Keeps the connection open and never answers, so only a bound or a cancel can end the
        // send.
        RawHttpServer silent([](QTcpSocket*, const QByteArray&) {});
        auto clock = std::make_shared<ManualClock>();
        // Time moves only when the test advances this clock; advances add up across the sends
        // below.
        HttpSession session({.clock = clock});

        HttpRequest idle = get(silent.url());
        idle.idleTimeout = 15;
        // 14 s is within the 15 s idle bound; 2 more make 16 s, past it.
        QCOMPARE(timedOut(session, idle, silent, *clock, 14, 2).error, UrlError::Code::timedOut);

        HttpRequest total = get(silent.url());
        // With the idle bound at 0, the test expects only the 4 s whole-time bound to act. The
        // clock already stands at 16 s, so the bound must count from this send's start: 3.9 s must
        // not end it, 4.0 s must.
        total.idleTimeout = 0;
        total.totalTimeout = 4;
        QCOMPARE(timedOut(session, total, silent, *clock, 3.9, 0.1).error, UrlError::Code::timedOut);

        CancelToken token;
        // Fires after 50 ms of real time; waitFor keeps the event loop running, and no clock step
        // happens, so only the cancel can end this send.
        QTimer::singleShot(50, [token] { token.cancel(); });
        QCOMPARE(run(session, get(silent.url()), token).error, UrlError::Code::cancelled);
        CancelToken already;
        // Cancelled before the send begins; only that some error comes back is checked, not which.
        already.cancel();
        QVERIFY(run(session, get(silent.url()), already).error);
    }

    // Each sign of progress restarts the idle time-out: a slow answer that keeps coming is never
    // cut off, however long it takes in all.
    void idleTimeOutRestartsWithEveryArrival() {
        // Turns null if the server's socket is destroyed, so the wait below holds until a
        // connection exists.
        QPointer<QTcpSocket> peer;
        RawHttpServer slow([&](QTcpSocket* s, const QByteArray&) { peer = s; });
        // The test reads a rise in `armed` as the idle time-out being started again.
        auto clock = std::make_shared<CountingClock>();
        HttpSession session({.clock = clock});
        HttpRequest request = get(slow.url());
        request.idleTimeout = 15;
        const auto outcome = started(session, request);
        QVERIFY(QTest::qWaitFor([&] { return bool(peer); }, 10000));

        // The headers alone, then the body in parts, each 10 s after the one before.
        const QList<QByteArray> parts{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "abc", "def", "ghi"};
        // Each gap is 10 s, under the 15 s bound. Without restarts the bound would run out during
        // the second gap (20 s since the start); with them the send survives 30 s in all.
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const int armed = clock->armed;
            peer->write(parts[i]);
            peer->flush();
            // The last part completes the 9 bytes of the length (3 + 3 + 3), so the send ends
            // instead of waiting again.
            if (i + 1 == parts.size())
                break;
            QVERIFY2(QTest::qWaitFor([&] { return clock->armed > armed; }, 10000),
                     qPrintable(QStringLiteral("part %1 did not restart the idle time-out").arg(i)));
            clock->time.advance(10);
            QVERIFY2(!outcome->has_value(), qPrintable(QStringLiteral("ended after part %1").arg(i)));
        }
        QVERIFY(QTest::qWaitFor([&] { return outcome->has_value(); }, 10000));
        QCOMPARE((*outcome)->error, std::nullopt);
        QCOMPARE((*outcome)->response->body, QByteArray("abcdefghi"));
    }

    // A followed chain of redirects ends on its 16th redirect answer, without asking further.
    void followedRedirectsStopAtTheLimit_data() {
        QTest::addColumn<int>("redirects");
        QTest::addColumn<bool>("answered");
        QTest::newRow("15 redirects") << 15 << true;
        QTest::newRow("16 redirects") << 16 << false;
    }
    void followedRedirectsStopAtTheLimit() {
        QFETCH(int, redirects);
        QFETCH(bool, answered);
        RawHttpServer chain([&](QTcpSocket* s, const QByteArray&) {
            // The size counts the request being handled. With 15, requests 1 to 15 get a 302 and
            // the 16th gets the 200, 16 requests in all. With 16, all 16 get a 302 and the session
            // must stop there, without a 17th request.
            if (chain.requests.size() > redirects)
                RawHttpServer::answer(s, 200, "end");
            else
                RawHttpServer::answer(s, 302, {},
                                      "Location: /hop" + QByteArray::number(chain.requests.size()) + "\r\n");
        });
        HttpSession session({.followRedirects = true});
        const Outcome outcome = run(session, get(chain.url()));
        if (answered) {
            QVERIFY(outcome.response);
            QCOMPARE(outcome.response->body, QByteArray("end"));
            QCOMPARE(chain.requests.size(), redirects + 1);
        } else {
            QCOMPARE(outcome.error, UrlError::Code::httpTooManyRedirects);
            QCOMPARE(chain.requests.size(), 16);
        }
    }

    void bodyLimitStopsReading() {
        RawHttpServer big([](QTcpSocket* s, const QByteArray&) {
            // 4 MiB (4 << 20 bytes) of body, four times the first limit.
            RawHttpServer::answer(s, 200, QByteArray(4 << 20, 'x'), "Content-Type: application/json\r\n");
        });
        HttpSession session;
        HttpRequest request = get(big.url());
        // 1 MiB: the answer is still a 200 with its headers, marked over the limit, and holds no
        // more than the limit.
        request.bodyLimit = 1 << 20;
        const Outcome outcome = run(session, request);
        QVERIFY(outcome.response);
        QVERIFY(outcome.response->bodyOverLimit);
        QCOMPARE(outcome.response->status, 200);
        QCOMPARE(outcome.response->header("content-type"), QByteArray("application/json"));
        QVERIFY(outcome.response->body.size() <= request.bodyLimit);

        // 8 MiB is above the 4 MiB body, so it arrives whole and unflagged on the same session.
        request.bodyLimit = 8 << 20;
        const Outcome under = run(session, request);
        QVERIFY(under.response && !under.response->bodyOverLimit);
        QCOMPARE(under.response->body.size(), qsizetype(4 << 20));
    }

    void redirectsRefusedByDefault() {
        RawHttpServer server([](QTcpSocket* s, const QByteArray&) {
            // If followed, the redirect would lead to another port; a single request at this
            // server shows it was not.
            RawHttpServer::answer(s, 302, {}, "Location: http://127.0.0.1:1/elsewhere\r\n");
        });
        HttpSession session;
        const Outcome outcome = run(session, get(server.url()));
        QVERIFY(outcome.response);
        QCOMPARE(outcome.response->status, 302);
        QCOMPARE(server.requests.size(), 1);
    }

    // Followed redirects keep the credentials only on the same host and port.
    void followedRedirectsGuardAuthorization_data() {
        QTest::addColumn<bool>("samePort");
        QTest::addColumn<bool>("keeps");
        QTest::newRow("same origin") << true << true;
        QTest::newRow("other port") << false << false;
    }
    void followedRedirectsGuardAuthorization() {
        QFETCH(bool, samePort);
        QFETCH(bool, keeps);
        // A second server on its own port, for the row whose redirect leaves the origin.
        RawHttpServer target([](QTcpSocket* s, const QByteArray&) { RawHttpServer::answer(s, 200, "ok"); });
        // The handler names `origin` itself; it runs only once a request arrives, after
        // construction has ended.
        RawHttpServer origin([&](QTcpSocket* s, const QByteArray& request) {
            if (request.startsWith("GET /final"))
                RawHttpServer::answer(s, 200, "ok");
            else
                RawHttpServer::answer(
                    s, 302, {},
                    "Location: " + (samePort ? origin.url("/final") : target.url("/final")) + "\r\n");
        });
        HttpSession session({.followRedirects = true});
        HttpRequest request = get(origin.url("/api"));
        request.headers.append({"Authorization", HttpSession::basicAuthorization("admin", "pw")});
        const Outcome outcome = run(session, request);
        QVERIFY(outcome.response);
        QCOMPARE(outcome.response->status, 200);
        // The /final request went to whichever server the redirect named; it must carry the
        // credentials only when that is the origin.
        const QByteArray last = samePort ? origin.requests.last() : target.requests.last();
        QVERIFY(last.startsWith("GET /final"));
        QCOMPARE(last.contains("Authorization: Basic"), keeps);
    }

    // The credentials follow a redirect only to the same host and port, over the same scheme or
    // from http up to https: never to another machine, nor in clear after TLS.
    void followedRedirectsKeepAuthorizationOnTheSameOrigin_data() {
        QTest::addColumn<QByteArray>("from"); // scheme of the first request
        QTest::addColumn<QString>("where");   // "same", "other host" (same port) or "other port"
        QTest::addColumn<QByteArray>("to");   // scheme of the redirect
        QTest::addColumn<bool>("keeps");
        QTest::newRow("same origin") << QByteArray("http") << "same" << QByteArray("http") << true;
        QTest::newRow("same origin over TLS") << QByteArray("https") << "same" << QByteArray("https") << true;
        QTest::newRow("up to https") << QByteArray("http") << "same" << QByteArray("https") << true;
        QTest::newRow("down to http") << QByteArray("https") << "same" << QByteArray("http") << false;
        QTest::newRow("other host, same port")
            << QByteArray("http") << "other host" << QByteArray("http") << false;

        QTest::newRow("other port") << QByteArray("http") << "other port" << QByteArray("http") << false;
    }
    void followedRedirectsKeepAuthorizationOnTheSameOrigin() {
        QFETCH(QByteArray, from);
        QFETCH(QString, where);
        QFETCH(QByteArray, to);
        QFETCH(bool, keeps);
        // Holds the certificate files created for this row and removes them when it goes.
        QTemporaryDir folder;
        const auto certificates = platformsim::TestCertificates::create(folder.path());
        QVERIFY2(certificates.isValid(), qPrintable(certificates.error));
        const auto finalAnswer = [](QSslSocket* s, const EitherSchemeServer::Request&) {
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            s->disconnectFromHost();
        };
        // Only made for the rows whose redirect leaves the origin; "same" rows redirect to the
        // origin itself under the `to` scheme.
        std::unique_ptr<EitherSchemeServer> target;
        // Captured by reference and filled in before any send, once the servers' ports are known.
        QByteArray location;
        EitherSchemeServer origin(certificates, QHostAddress(QStringLiteral("127.0.0.1")), 0,
                                  [&](QSslSocket* s, const EitherSchemeServer::Request& r) {
                                      if (r.text.startsWith("GET /final"))
                                          return finalAnswer(s, r);
                                      s->write("HTTP/1.1 302 Found\r\nLocation: " + location +
                                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                                      s->disconnectFromHost();
                                  });
        QVERIFY(origin.isListening());
        if (where == QLatin1String("same")) {
            // Possible only because one port speaks both schemes: just the scheme differs from the
            // first request.
            location = origin.url(to, "/final");
        } else {
            const bool otherHost = where == QLatin1String("other host");
            target = std::make_unique<EitherSchemeServer>(
                certificates,
                QHostAddress(otherHost ? QStringLiteral("127.0.0.2") : QStringLiteral("127.0.0.1")),
                otherHost ? origin.serverPort() : 0, finalAnswer);
            QVERIFY2(target->isListening(), "cannot listen on the redirect's address");
            location = target->url(to, "/final");
        }
        // Trusting the test CA lets the session verify the leaf certificate both servers present
        // over TLS.
        HttpSession session({.followRedirects = true, .caCertificates = {certificates.ca}});
        HttpRequest request = get(origin.url(from, "/api"));
        request.headers.append({"Authorization", HttpSession::basicAuthorization("admin", "pw")});
        const Outcome outcome = run(session, request);
        QVERIFY(outcome.response);
        QCOMPARE(outcome.response->status, 200);
        // Confirms the first request really used the `from` scheme and carried the credentials.
        QCOMPARE(origin.requests.first().tls, from == "https");
        QVERIFY(origin.requests.first().text.contains("Authorization: Basic"));
        const EitherSchemeServer::Request last = target ? target->requests.last() : origin.requests.last();
        QVERIFY(last.text.startsWith("GET /final"));
        QCOMPARE(last.tls, to == "https");
        QCOMPARE(last.text.contains("Authorization: Basic"), keeps);
    }

    // However a request ends, its caller may drop the session at once: here the request is the
    // session's last owner, and the session goes the moment the caller resumes.
    void sessionMayGoAsSoonAsItsRequestEnds_data() {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<std::optional<UrlError::Code>>("error");
        QTest::addColumn<int>("status");
        QTest::newRow("cancel") << "cancel" << std::optional(UrlError::Code::cancelled) << 0;
        QTest::newRow("idle time-out") << "idle" << std::optional(UrlError::Code::timedOut) << 0;
        QTest::newRow("total time-out") << "total" << std::optional(UrlError::Code::timedOut) << 0;
        QTest::newRow("body limit") << "limit" << std::optional<UrlError::Code>() << 200;
        QTest::newRow("refused redirect") << "redirect" << std::optional<UrlError::Code>() << 302;
    }
    void sessionMayGoAsSoonAsItsRequestEnds() {
        QFETCH(QString, ending);
        QFETCH(std::optional<UrlError::Code>, error);
        QFETCH(int, status);
        // The server holds its connection open whatever it has written.
        RawHttpServer server([ending](QTcpSocket* s, const QByteArray&) {
            if (ending == QLatin1String("limit"))
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + QByteArray(64 << 10, 'x'));
            else if (ending == QLatin1String("redirect"))
                s->write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
        });
        auto clock = std::make_shared<ManualClock>();
        HttpRequest request = get(server.url());
        // Each bound is set only for its own row and is 0 otherwise.
        request.idleTimeout = ending == QLatin1String("idle") ? 15 : 0;
        request.totalTimeout = ending == QLatin1String("total") ? 4 : 0;
        request.bodyLimit = 1024;
        CancelToken token;
        struct Ended {
            bool done = false;
            Outcome outcome;
        };
        auto ended = std::make_shared<Ended>();
        // The session moves into the coroutine, which becomes its only owner; it is reset as soon
        // as send resumes, inside that resumption, whatever the ending.
        [[maybe_unused]] auto task = [](std::unique_ptr<HttpSession> session, HttpRequest r, CancelToken t,
                                        std::shared_ptr<Ended> out) -> QCoro::Task<void> {
            try {
                out->outcome.response = co_await session->send(std::move(r), t);
            } catch (const UrlError& e) {
                out->outcome.error = e.code;
            }
            session.reset();
            out->done = true;
        }(std::make_unique<HttpSession>(HttpSessionOptions{.clock = clock}), request, token, ended);

        QVERIFY(QTest::qWaitFor([&] { return !server.requests.isEmpty(); }, 10000));
        // 16 s passes the 15 s idle bound and 5 s the 4 s whole-time bound; "limit" and "redirect"
        // end without help.
        if (ending == QLatin1String("cancel"))
            token.cancel();
        else if (ending == QLatin1String("idle"))
            clock->advance(16);
        else if (ending == QLatin1String("total"))
            clock->advance(5);
        QVERIFY(QTest::qWaitFor([&] { return ended->done; }, 10000));
        // Whatever was still under way in the freed session would run now.
        QTest::qWait(50);
        QCOMPARE(ended->outcome.error, error);
        // 0 stands for no response.
        QCOMPARE(ended->outcome.response ? ended->outcome.response->status : 0, status);
        if (ending == QLatin1String("limit"))
            QVERIFY(ended->outcome.response->bodyOverLimit);
    }

    // An answer without end, from a peer that sends at the network's pace, ends where the request
    // bounds it, over plain HTTP and TLS alike: a body at the body limit, with or without a
    // length; a header block at the session's own limit for it, as no HTTP answer. No virtual
    // time passes: neither needs a clock.
    void endlessAnswersEndAtTheirBounds_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<FloodPeer::Shape>("shape");
        for (const bool tls : {false, true}) {
            const char* scheme = tls ? "https" : "http";
            QTest::addRow("%s, body with a length", scheme) << tls << FloodPeer::Shape::bodyWithLength;
            QTest::addRow("%s, body without a length", scheme) << tls << FloodPeer::Shape::bodyWithoutLength;
            QTest::addRow("%s, header lines", scheme) << tls << FloodPeer::Shape::headerLines;
            QTest::addRow("%s, one header line", scheme) << tls << FloodPeer::Shape::headerLine;
        }
    }
    void endlessAnswersEndAtTheirBounds() {
        QFETCH(bool, tls);
        QFETCH(FloodPeer::Shape, shape);
        // The body shapes must end as an over-limit answer; the header shapes as a bad server
        // response.
        const bool body =
            shape == FloodPeer::Shape::bodyWithLength || shape == FloodPeer::Shape::bodyWithoutLength;
        QTemporaryDir folder;
        const auto certificates = platformsim::TestCertificates::create(folder.path());
        QVERIFY2(certificates.isValid(), qPrintable(certificates.error));
        // Far more than any bound lets in; the peer stops there only so that a fault ends too.
        FloodPeer peer(shape, qint64(1) << 30, tls ? certificates.leaf : QSslCertificate(),
                       tls ? certificates.key : QSslKey());
        // Peak resident size before the send, compared with the peak after it.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        auto clock = std::make_shared<ManualClock>();
        // The manual clock is never advanced, so neither bound can end the send.
        HttpSession session({.caCertificates = {certificates.ca}, .clock = clock});
        HttpRequest request = get(peer.url());
        request.bodyLimit = 1 << 20;
        request.idleTimeout = 15;
        request.totalTimeout = 60;
        const auto outcome = started(session, request);
        QVERIFY(QTest::qWaitFor([&] { return outcome->has_value(); }, 20000));
        if (body) {
            QCOMPARE((*outcome)->error, std::nullopt);
            QCOMPARE((*outcome)->response->status, 200);
            QVERIFY((*outcome)->response->bodyOverLimit);
            // Exactly 1048576 bytes, the limit itself, whether or not the answer gave a length.
            QCOMPARE((*outcome)->response->body.size(), request.bodyLimit);
        } else {
            QCOMPARE((*outcome)->error, UrlError::Code::badServerResponse);
        }
        // The client hung up: the peer is not left sending.
        QTRY_VERIFY_WITH_TIMEOUT(peer.clientClosed(), 20000);
        // A single request: the session did not try again.
        QCOMPARE(peer.requests(), 1);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is in KiB on Linux, so the peak may grow by less than 64 MiB while the peer
        // offers 1 GiB.
        QVERIFY2(after.ru_maxrss - before.ru_maxrss < 64 * 1024,
                 qPrintable(QStringLiteral("grew by %1 KiB").arg(after.ru_maxrss - before.ru_maxrss)));
    }

    // A request for the status alone ends once the headers are in: it reads no body, neither one
    // without end nor one that never comes, and is an answer, not a failure.
    void statusOnlyEndsAtTheHeaders_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("body");
        for (const bool tls : {false, true}) {
            const char* scheme = tls ? "https" : "http";
            QTest::addRow("%s, body without end", scheme) << tls << "endless";
            QTest::addRow("%s, body that never comes", scheme) << tls << "never";
            QTest::addRow("%s, no body", scheme) << tls << "none";
        }
    }
    void statusOnlyEndsAtTheHeaders() {
        QFETCH(bool, tls);
        QFETCH(QString, body);
        QTemporaryDir folder;
        const auto certificates = platformsim::TestCertificates::create(folder.path());
        QVERIFY2(certificates.isValid(), qPrintable(certificates.error));
        // Kept so that the endless row can check the client hung up.
        std::shared_ptr<RawHttpServer::Flood> flood;
        RawHttpServer server(
            [&](QTcpSocket* s, const QByteArray&) {
                // Only the "none" row sends this head, a 204 with no body.
                const QByteArray head = "HTTP/1.1 204 No Content\r\nX-Seen: yes\r\n";
                if (body == QLatin1String("endless"))
                    flood = RawHttpServer::flood(s, "HTTP/1.1 200 OK\r\nX-Seen: yes\r\n\r\n", -1);
                else if (body == QLatin1String("never"))
                    s->write("HTTP/1.1 200 OK\r\nX-Seen: yes\r\nContent-Length: 10\r\n\r\n");
                else
                    s->write(head + "\r\n");
            },
            tls ? certificates.leaf : QSslCertificate(), tls ? certificates.key : QSslKey());
        auto clock = std::make_shared<ManualClock>();
        HttpSession session({.caCertificates = {certificates.ca}, .clock = clock});
        HttpRequest request = get(server.url());
        request.statusOnly = true;
        // The clock never moves, so only reaching the end of the headers can end the send.
        request.idleTimeout = 15;
        const auto outcome = started(session, request);
        QVERIFY(QTest::qWaitFor([&] { return outcome->has_value(); }, 20000));
        QCOMPARE((*outcome)->error, std::nullopt);
        QCOMPARE((*outcome)->response->status, body == QLatin1String("none") ? 204 : 200);
        QCOMPARE((*outcome)->response->header("x-seen"), QByteArray("yes"));
        QVERIFY((*outcome)->response->body.isEmpty());
        // Set only by the endless row, whose flood must see the client close.
        if (flood)
            QTRY_VERIFY_WITH_TIMEOUT(flood->peerClosed, 20000);
    }

    // The whole-time bound ends an answer that trickles in, each byte within the idle time-out,
    // over plain HTTP and TLS alike, in its header block as in its body.
    void wholeTimeBoundsATrickle_data() {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QByteArray>("head");
        // A body head promising 1000 bytes; the header row instead leaves a header line open, so
        // the trickle stays in the header block.
        const QByteArray body = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
        const QByteArray header = "HTTP/1.1 200 OK\r\nX-Slow: ";
        for (const bool tls : {false, true}) {
            const char* scheme = tls ? "https" : "http";
            QTest::addRow("%s, body", scheme) << tls << body;
            QTest::addRow("%s, header block", scheme) << tls << header;
        }
    }
    void wholeTimeBoundsATrickle() {
        QFETCH(bool, tls);
        QFETCH(QByteArray, head);
        QTemporaryDir folder;
        const auto certificates = platformsim::TestCertificates::create(folder.path());
        QVERIFY2(certificates.isValid(), qPrintable(certificates.error));
        // Never answers on its own; trickle writes on its latest socket.
        RawHttpServer server([](QTcpSocket*, const QByteArray&) {},
                             tls ? certificates.leaf : QSslCertificate(), tls ? certificates.key : QSslKey());
        auto clock = std::make_shared<CountingClock>();
        HttpSession session({.caCertificates = {certificates.ca}, .clock = clock});
        HttpRequest request = get(server.url());
        request.idleTimeout = 15;
        request.totalTimeout = 60;
        const auto outcome = started(session, request);
        // Waits for the session's connection to reach the server.
        QVERIFY(QTest::qWaitFor([&] { return bool(server.last); }, 20000));
        // `took` is the virtual time until the send ended; a negative value means trickle gave up
        // with the send still waiting.
        const double took = trickle(server.last, *clock, head, 10, 20, [&] { return outcome->has_value(); });
        QVERIFY2(took >= 0, "still waiting after 200 s of a trickle");
        // Time moves in steps of 10 s: the first step that reaches the bound ends it.
        QVERIFY2(took >= request.totalTimeout && took < request.totalTimeout + 10,
                 qPrintable(QStringLiteral("ended after %1 s").arg(took)));
        QCOMPARE((*outcome)->error, UrlError::Code::timedOut);
    }

    // The whole-time bound covers the redirects a session follows: a server that answers each
    // hop with a redirect after 20 s, well within the idle time-out, ends at 60 s in all, not at
    // the redirect limit after 16 hops of 20 s.
    void wholeTimeCoversTheRedirects() {
        // Never answers on its own; the loop below answers each hop by hand.
        RawHttpServer hops([](QTcpSocket*, const QByteArray&) {});
        auto clock = std::make_shared<CountingClock>();
        HttpSession session({.followRedirects = true, .clock = clock});
        HttpRequest request = get(hops.url());
        request.idleTimeout = 30;
        request.totalTimeout = 60;
        const auto outcome = started(session, request);
        const double start = clock->uptime();
        // Hop 1 comes at 0 s, and after 20 s it gets a redirect; hop 2 at 20 s the same; hop 3 at
        // 40 s: the step to 60 s reaches the whole-time bound, so it ends there with 3 requests,
        // far short of the redirect limit.
        for (qsizetype answered = 0; answered < 20 && !outcome->has_value(); ++answered) {
            QVERIFY(QTest::qWaitFor([&] { return hops.requests.size() > answered || outcome->has_value(); },
                                    10000));
            if (outcome->has_value())
                break;
            clock->time.advance(20);
            // Real time for the session to react to the step before a redirect is written, so no
            // redirect goes out after the bound.
            QTest::qWait(20);
            // `last` is checked because the session may not have reached the server yet.
            if (hops.last && !outcome->has_value())
                RawHttpServer::answer(hops.last, 302, {}, "Location: /hop\r\n");
        }
        QVERIFY(QTest::qWaitFor([&] { return outcome->has_value(); }, 10000));
        QCOMPARE((*outcome)->error, UrlError::Code::timedOut);
        QCOMPARE(clock->uptime() - start, 60.0);
        QCOMPARE(hops.requests.size(), 3);
    }

    void sendsNoCookies() {
        RawHttpServer server([](QTcpSocket* s, const QByteArray&) {
            // Sets a cookie on every answer, which the second request must not send back.
            RawHttpServer::answer(s, 200, "ok", "Set-Cookie: session=abc; Path=/\r\n");
        });
        HttpSession session;
        run(session, get(server.url()));
        run(session, get(server.url()));
        QCOMPARE(server.requests.size(), 2);
        // Lowercased so a Cookie header in any spelling of case is found.
        QVERIFY(!server.requests[1].toLower().contains("cookie:"));
    }

    void basicAuthorizationIsPaddedBase64() {
        // Both parts empty still give a padded value, not an empty one.
        QCOMPARE(HttpSession::basicAuthorization({}, {}), QByteArray("Basic Og=="));
        // The user and the password are joined with a colon, UTF-8 encoded, then Base64-encoded; a
        // colon inside the password is kept as it is.
        QCOMPARE(HttpSession::basicAuthorization(QStringLiteral("用户"), QStringLiteral("p:w")),
                 "Basic " + QStringLiteral("用户:p:w").toUtf8().toBase64());
    }
};

// Runs the tests in a QCoreApplication, whose event loop drives the sockets, timers and
// coroutines.
QTEST_GUILESS_MAIN(HttpSessionTest)
#include "tst_httpsession.moc"
