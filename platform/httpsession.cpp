/*
 * A minimal HTTP/1.1 client over QSslSocket. Each request opens its own connection without a proxy
 * and writes its head and body once connected or encrypted. Incoming bytes go to an AnswerReader
 * until the answer is complete, fails, times out, passes its body limit or is cancelled.
 * exchangeOnce does one such round and reports how it ended. send loops over it to follow
 * redirects under one overall deadline, rewriting the method and dropping credentials as the
 * target requires. Timers go through the session's Clock, and cookies, when enabled, live in a jar
 * the session owns.
 */
#include "platform/httpsession.h"

#include "platform/urlerror.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

namespace tavori {

namespace {

// Counts answers, not hops: a redirect in the 16th answer throws, so at most 15 redirects are
// followed.
constexpr int maximumRedirects = 16;
// What the socket holds for us before it stops reading from the network: a peer that sends
// faster than the main thread reads then waits, instead of filling memory.
constexpr qint64 socketReadBuffer = 256 << 10;
// Status line and header block together, and each chunk-size line. Real answers of a NAS or
// the platform carry well under 4 KiB of headers.
constexpr qsizetype headerBlockLimit = 64 << 10;
// Bounds a chunk-size line and the empty line after each chunk's data.
constexpr qsizetype chunkLineLimit = 1024;

int effectivePort(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

// The credentials may follow a redirect only to the same machine and never to a weaker scheme.
bool keepsAuthorization(const QUrl& from, const QUrl& to) {
    if (from.host().compare(to.host(), Qt::CaseInsensitive) != 0 || effectivePort(from) != effectivePort(to))
        return false;
    const QString a = from.scheme().toLower(), b = to.scheme().toLower();
    return a == b || (a == QLatin1String("http") && b == QLatin1String("https"));
}

// Reads one HTTP/1.1 answer as its bytes arrive: status line, header block, then the body by
// its length, in chunks, or up to the end of the connection. The header block has a bound of
// its own, so an answer whose headers never end costs no more than that.
class AnswerReader {
public:
    enum class State { statusLine, headers, body, chunkSize, chunkData, chunkEnd, trailers, done, malformed };

    // `bodyless` marks the answer to a HEAD, whose headers may announce a length that no body
    // follows.
    explicit AnswerReader(bool bodyless) : bodyless_(bodyless) {}

    // Takes what arrived; the body bytes it holds go to `body`. Returns true when the status and
    // headers have just become complete.
    bool feed(const QByteArray& data, QByteArray& body) {
        pending_ += data;
        // Remembers whether any byte at all arrived, to tell a peer that sent something unparsable
        // from one that sent nothing.
        received_ = received_ || !data.isEmpty();
        const bool hadHeaders = headersIn();
        // Steps until a state makes no progress: it is waiting for bytes, done or malformed.
        while (step(body)) {
        }
        return !hadHeaders && headersIn();
    }

    // The connection ended: an answer that runs to the end of the connection is complete now.
    void closed() {
        // Only an answer with neither a length nor chunking ends by close; any other state is left
        // as it is.
        if (state_ == State::body && remaining_ < 0)
            state_ = State::done;
    }

    State state() const { return state_; }
    bool received() const { return received_; }
    bool headersIn() const {
        return state_ != State::statusLine && state_ != State::headers && state_ != State::malformed;
    }
    int status() const { return status_; }
    const HttpHeaders& headers() const { return headers_; }

private:
    // One line of at most `limit` bytes without its line end; nothing while it is incomplete.
    std::optional<QByteArray> line(qsizetype limit) {
        // The limit also applies before the line end arrives, so an endless line is rejected once
        // it passes the limit instead of being buffered without end.
        const qsizetype end = pending_.indexOf('\n');
        if (end < 0) {
            if (pending_.size() > limit)
                state_ = State::malformed;
            return std::nullopt;
        }
        if (end > limit) {
            state_ = State::malformed;
            return std::nullopt;
        }
        QByteArray text = pending_.left(end);
        pending_.remove(0, end + 1);
        if (text.endsWith('\r'))
            text.chop(1);
        return text;
    }

    std::optional<QByteArray> headerLine() {
        const qsizetype before = pending_.size();
        // The limit shrinks as lines are consumed, line ends included, so the status line, headers
        // and trailers share one 64 KiB budget.
        auto text = line(headerBlockLimit - headerBytes_);
        if (text)
            headerBytes_ += before - pending_.size();
        return text;
    }

    bool step(QByteArray& body) {
        switch (state_) {
        case State::statusLine: {
            const auto text = headerLine();
            if (!text)
                return false;
            // "HTTP/1.x NNN reason"
            if (!text->startsWith("HTTP/1.") || text->size() < 12 || text->at(8) != ' ')
                return malformed();
            bool ok = false;
            // Characters 9 to 11 hold the status: "HTTP/1.1 200 OK" gives 200. Any 13th character
            // must be the space before the reason.
            status_ = text->mid(9, 3).toInt(&ok);
            if (!ok || status_ < 100 || status_ > 999 || (text->size() > 12 && text->at(12) != ' '))
                return malformed();
            // Cleared because the final answer's headers replace those of an interim one.
            headers_.clear();
            state_ = State::headers;
            return true;
        }
        case State::headers: {
            const auto text = headerLine();
            if (!text)
                return false;
            if (text->isEmpty())
                return headersEnded();
            // A folded continuation line is appended to the previous header after one space.
            if (text->front() == ' ' || text->front() == '\t') {
                if (headers_.isEmpty())
                    return malformed();
                headers_.last().second += ' ' + text->trimmed();
                return true;
            }
            const qsizetype colon = text->indexOf(':');
            // A line with no name before its colon is rejected.
            if (colon <= 0)
                return malformed();
            headers_.append({text->left(colon).trimmed(), text->mid(colon + 1).trimmed()});
            return true;
        }
        case State::body:
            if (pending_.isEmpty())
                return false;
            // Body that runs to the close: everything buffered is body, and there is nothing left
            // to step.
            if (remaining_ < 0) {
                body += pending_;
                pending_.clear();
                return false;
            }
            take(body);
            if (remaining_ == 0)
                state_ = State::done;
            return true;
        case State::chunkSize: {
            const auto text = line(chunkLineLimit);
            if (!text)
                return false;
            bool ok = false;
            // Chunk extensions after ';' are ignored: "1a;x=y" gives 26 bytes.
            const QByteArray digits = text->split(';').value(0).trimmed();
            remaining_ = digits.toLongLong(&ok, 16);
            if (!ok || digits.isEmpty() || remaining_ < 0)
                return malformed();
            // A zero-size chunk ends the data; trailer lines follow up to an empty line.
            state_ = remaining_ == 0 ? State::trailers : State::chunkData;
            return true;
        }
        case State::chunkData:
            if (pending_.isEmpty())
                return false;
            take(body);
            if (remaining_ == 0)
                state_ = State::chunkEnd;
            return true;
        case State::chunkEnd: {
            const auto text = line(chunkLineLimit);
            if (!text)
                return false;
            // Each chunk's data must be followed by an empty line.
            if (!text->isEmpty())
                return malformed();
            state_ = State::chunkSize;
            return true;
        }
        case State::trailers: {
            const auto text = headerLine();
            if (!text)
                return false;
            // Trailer lines are read and discarded.
            if (text->isEmpty())
                state_ = State::done;
            return true;
        }
        case State::done:
        case State::malformed:
            return false;
        }
        return false;
    }

    void take(QByteArray& body) {
        // Takes no more than the body or chunk still owes; the rest stays pending for the next
        // state.
        const qint64 n = std::min<qint64>(remaining_, pending_.size());
        body += pending_.left(n);
        pending_.remove(0, n);
        remaining_ -= n;
    }

    bool headersEnded() {
        // An interim answer (100 Continue and the like) is followed by the real one.
        if (status_ < 200) {
            state_ = State::statusLine;
            return true;
        }
        // When a header repeats, its last value counts.
        QByteArray transfer, length;
        for (const auto& [name, value] : headers_) {
            if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                transfer = value.toLower();
            else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value;
        }
        // HEAD, 204 and 304 answers end with their headers, whatever length they announce.
        if (bodyless_ || status_ == 204 || status_ == 304) {
            state_ = State::done;
        } else if (transfer.contains("chunked")) {
            state_ = State::chunkSize;
        } else if (!length.isEmpty()) {
            bool ok = false;
            remaining_ = length.toLongLong(&ok);
            if (!ok || remaining_ < 0)
                return malformed();
            state_ = remaining_ == 0 ? State::done : State::body;
        } else {
            // With neither a length nor chunking, the body runs to the end of the connection,
            // which closed() completes.
            remaining_ = -1;
            state_ = State::body;
        }
        return true;
    }

    bool malformed() {
        state_ = State::malformed;
        return false;
    }

    const bool bodyless_;
    bool received_ = false;
    State state_ = State::statusLine;
    QByteArray pending_;
    qsizetype headerBytes_ = 0;
    int status_ = 0;
    HttpHeaders headers_;
    qint64 remaining_ = -1; // body or chunk bytes still to come; -1: up to the end of the connection
};

} // namespace

struct HttpSession::Impl {
    HttpSessionOptions options;
    // Only with cookies: the session's own jar, gone with it.
    std::unique_ptr<QNetworkCookieJar> cookies;
    // The default TLS configuration, plus any extra CA certificates from the options.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

QByteArray HttpResponse::header(QByteArrayView name) const {
    // The first matching header, compared case-insensitively; empty when there is none.
    for (const auto& [key, value] : headers) {
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpSession::HttpSession(HttpSessionOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (!impl_->options.clock)
        impl_->options.clock = Clock::system();
    if (impl_->options.cookies)
        impl_->cookies = std::make_unique<QNetworkCookieJar>();
    if (!impl_->options.caCertificates.isEmpty())
        impl_->tls.addCaCertificates(impl_->options.caCertificates);
}

HttpSession::~HttpSession() = default;

QByteArray HttpSession::basicAuthorization(const QString& user, const QString& password) {
    // User "a" with password "b" gives "Basic YTpi".
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

namespace {

// How an exchange was stopped from this side; `statusIn` means the caller wanted only the status
// and headers.
enum class Abort { none, cancelled, timedOut, overLimit, statusIn };

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

struct Exchange {
    HttpResponse response;
    Abort abort = Abort::none;
    // A transport or protocol failure; socketError is set when the failure came from the socket.
    std::optional<UrlError::Code> failure;
    int socketError = 0;
    QUrl redirect;
};

// Resumes the exchange once it has ended, from the event loop: the end comes from inside the
// socket's own signals, and the resumed caller may free the session and the socket with it.
struct Ending {
    bool ended = false;
    std::coroutine_handle<> waiter;
    // The resume is posted, so the coroutine may be gone by the time it runs; this flag dies with
    // the Ending, and a posted resume that finds it gone does nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    void end() {
        if (ended)
            return;
        ended = true;
        // With no waiter yet, the end came before the co_await, which then does not suspend.
        if (!waiter)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [handle = waiter, alive = std::weak_ptr<bool>(alive)] {
                if (alive.lock())
                    handle.resume();
            },
            Qt::QueuedConnection);
    }
};

// QCoro's tasks may take an awaiter by value: this one only points at the state.
struct EndingAwaiter {
    Ending* ending;
    bool await_ready() const { return ending->ended; }
    void await_suspend(std::coroutine_handle<> handle) { ending->waiter = handle; }
    void await_resume() const {}
};

QByteArray requestHead(const HttpSession::Impl& impl, const HttpRequest& request, const QUrl& url) {
    // Path and query only; an empty path becomes "/".
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // IPv6 literal hosts are bracketed, and a port that is the scheme's default is left out of
    // Host.
    if (host.contains(':'))
        host = '[' + host + ']';
    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (url.port() >= 0 && url.port() != (tls ? 443 : 80))
        host += ':' + QByteArray::number(url.port());

    QByteArray head = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : request.headers) {
        // This function writes these three itself, so any the caller supplies are dropped.
        if (name.compare("Host", Qt::CaseInsensitive) == 0 ||
            name.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            name.compare("Connection", Qt::CaseInsensitive) == 0)
            continue;
        head += name + ": " + value + "\r\n";
    }
    // An empty POST, PUT or PATCH still sends Content-Length: 0.
    if (!request.body.isEmpty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH")
        head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    if (impl.cookies) {
        QByteArray cookie;
        for (const QNetworkCookie& c : impl.cookies->cookiesForUrl(url))
            cookie += (cookie.isEmpty() ? "" : "; ") + c.toRawForm(QNetworkCookie::NameAndValueOnly);
        if (!cookie.isEmpty())
            head += "Cookie: " + cookie + "\r\n";
    }
    // One request per connection: nothing is kept between requests.
    head += "Connection: close\r\n\r\n";
    return head;
}

QCoro::Task<Exchange> exchangeOnce(std::shared_ptr<HttpSession::Impl> impl, const HttpRequest& request,
                                   const QUrl& url, CancelToken token) {
    // Cancelled before any socket is made.
    if (token.isCancelled())
        throw UrlError(UrlError::Code::cancelled);
    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;

    Exchange result;
    Ending ending;
    AnswerReader reader(request.method == "HEAD");
    // Deleted later: the exchange may end inside one of the socket's own signals.
    std::unique_ptr<QSslSocket, DeleteLater> socket(new QSslSocket);
    QSslSocket* s = socket.get();
    s->setProxy(QNetworkProxy::NoProxy);
    s->setReadBufferSize(socketReadBuffer);
    Clock& clock = *impl->options.clock;

    // endWith and fail act only on the first end; later events are ignored.
    auto endWith = [&](Abort why) {
        if (ending.ended)
            return;
        result.abort = why;
        ending.end();
    };
    auto fail = [&](UrlError::Code code, int error = 0) {
        if (ending.ended)
            return;
        result.failure = code;
        result.socketError = error;
        ending.end();
    };
    Scheduler::TimerId idleTimer = 0, totalTimer = 0;
    // The idle timer restarts on sending, on each write progress and on each arrival, so it
    // measures only silence.
    auto rearmIdle = [&] {
        if (request.idleTimeout <= 0 || ending.ended)
            return;
        clock.unschedule(idleTimer);
        // Timer callbacks capture the coroutine's locals by reference; both timers are unscheduled
        // after the await, before those locals go.
        idleTimer = clock.schedule(request.idleTimeout, false, [&] { endWith(Abort::timedOut); });
    };
    rearmIdle();
    if (request.totalTimeout > 0)
        totalTimer = clock.schedule(request.totalTimeout, false, [&] { endWith(Abort::timedOut); });

    auto arrived = [&] {
        if (ending.ended)
            return;
        rearmIdle();
        QByteArray body;
        const bool headersIn = reader.feed(s->readAll(), body);
        if (reader.state() == AnswerReader::State::malformed)
            return fail(UrlError::Code::badServerResponse);
        // A status-only request ends as soon as its headers are in, before any body is kept.
        if (headersIn && request.statusOnly)
            return endWith(Abort::statusIn);
        result.response.body += body;
        // The body is cut to exactly the limit and the exchange ends; send returns it flagged as
        // over the limit.
        if (request.bodyLimit >= 0 && result.response.body.size() > request.bodyLimit) {
            result.response.body.truncate(request.bodyLimit);
            return endWith(Abort::overLimit);
        }
        if (reader.state() == AnswerReader::State::done)
            ending.end();
    };
    auto lost = [&](QAbstractSocket::SocketError error) {
        if (ending.ended)
            return;
        // Bytes still buffered are read first, so an answer that ends with the connection is not
        // lost.
        if (s->bytesAvailable() > 0)
            arrived();
        reader.closed();
        if (reader.state() == AnswerReader::State::done)
            return ending.end();
        // Bytes that never made a status line are no HTTP answer.
        if (reader.state() == AnswerReader::State::malformed || (reader.received() && !reader.headersIn()))
            return fail(UrlError::Code::badServerResponse);
        fail(UrlError::fromSocket(error), int(error));
    };
    // Head and body go out in one write once the connection or the TLS handshake is ready.
    const QByteArray head = requestHead(*impl, request, url) + request.body;
    auto sendRequest = [&] {
        rearmIdle();
        s->write(head);
    };
    if (tls)
        QObject::connect(s, &QSslSocket::encrypted, s, sendRequest);
    else
        QObject::connect(s, &QAbstractSocket::connected, s, sendRequest);
    QObject::connect(s, &QSslSocket::bytesWritten, s, [&] { rearmIdle(); });
    QObject::connect(s, &QSslSocket::readyRead, s, arrived);
    QObject::connect(s, &QSslSocket::errorOccurred, s, lost);
    QObject::connect(s, &QSslSocket::disconnected, s, [&] { lost(QAbstractSocket::RemoteHostClosedError); });
    // Cancel may come from any thread; the end must come on ours.
    auto registration = token.onCancel(
        [guard = QPointer<QSslSocket>(s), alive = std::weak_ptr<bool>(ending.alive), &endWith] {
            QMetaObject::invokeMethod(
                guard.data(),
                [alive, &endWith] {
                    if (alive.lock())
                        endWith(Abort::cancelled);
                },
                Qt::QueuedConnection);
        });

    const QString host = url.host();
    const quint16 port = quint16(effectivePort(url));
    if (tls) {
        s->setSslConfiguration(impl->tls);
        s->connectToHostEncrypted(host, port);
    } else {
        s->connectToHost(host, port);
    }

    // Named, not braced: g++ 12 destroys a braced temporary inside co_await twice.
    EndingAwaiter ended{&ending};
    co_await ended;

    // After this cleanup no cancel, timer or socket callback can reach the locals that the
    // callbacks captured.
    registration.reset();
    clock.unschedule(idleTimer);
    clock.unschedule(totalTimer);
    QObject::disconnect(s, nullptr, nullptr, nullptr);
    // Aborting drops the connection at once; the socket object is deleted later by its holder.
    s->abort();

    if (reader.headersIn()) {
        result.response.status = reader.status();
        result.response.headers = reader.headers();
    } else if (!result.failure && result.abort == Abort::none) {
        result.failure = UrlError::Code::badServerResponse;
    }
    result.response.url = url.toEncoded();
    // Cookies are stored even from a redirect answer, before it is followed.
    if (impl->cookies && reader.headersIn()) {
        for (const auto& [name, value] : reader.headers()) {
            if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
                impl->cookies->setCookiesFromUrl(QNetworkCookie::parseCookies(value), url);
        }
    }
    const int status = result.response.status;
    if (status >= 300 && status < 400) {
        // A relative Location resolves against the current URL.
        const QByteArray location = result.response.header("Location");
        if (!location.isEmpty())
            result.redirect = url.resolved(QUrl::fromEncoded(location));
    }
    co_return result;
}

} // namespace

QCoro::Task<HttpResponse> HttpSession::send(HttpRequest request, CancelToken token) {
    auto impl = impl_;
    // Strict parsing: a malformed URL, or one without a host, fails before any connection.
    QUrl url = QUrl::fromEncoded(request.url, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        throw UrlError(UrlError::Code::badURL);
    const QUrl origin = url;
    // The whole-time bound covers every redirect followed, not each of them anew.
    const Clock& clock = *impl->options.clock;
    // With totalTimeout 30 and a redirect after 12 s, the next request gets 18 s; 0 means no
    // bound.
    const double deadline = request.totalTimeout > 0 ? clock.uptime() + request.totalTimeout : 0;
    for (int redirects = 0;; ++redirects) {
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            throw UrlError(UrlError::Code::unsupportedURL);
        if (deadline > 0) {
            request.totalTimeout = deadline - clock.uptime();
            if (request.totalTimeout <= 0)
                throw UrlError(UrlError::Code::timedOut);
        }
        Exchange exchange = co_await exchangeOnce(impl, request, url, token);
        switch (exchange.abort) {
        case Abort::cancelled:
            throw UrlError(UrlError::Code::cancelled);
        case Abort::timedOut:
            throw UrlError(UrlError::Code::timedOut);
        case Abort::overLimit:
            exchange.response.bodyOverLimit = true;
            co_return exchange.response;
        case Abort::statusIn:
        case Abort::none:
            break;
        }
        // Checked again, since a cancel may arrive while the exchange ends some other way.
        if (token.isCancelled())
            throw UrlError(UrlError::Code::cancelled);
        // A reply cut short after its status line is a lost connection, not an answer.
        if (exchange.failure)
            throw UrlError(*exchange.failure, exchange.socketError);
        // The answer comes back as it is when redirects are off, or when the status is not 3xx or
        // the 3xx has no Location.
        if (!impl->options.followRedirects || !exchange.redirect.isValid())
            co_return exchange.response;
        if (redirects + 1 >= maximumRedirects)
            throw UrlError(UrlError::Code::httpTooManyRedirects);

        const int status = exchange.response.status;
        // 303 always, and 301 or 302 after a POST, become a GET with no body; other redirects keep
        // the method and body.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
        }
        // Compared with the first URL; once removed, the Authorization header is not restored on
        // later hops.
        if (!keepsAuthorization(origin, exchange.redirect)) {
            request.headers.removeIf([](const auto& header) {
                return header.first.compare("Authorization", Qt::CaseInsensitive) == 0;
            });
        }
        url = exchange.redirect;
    }
}

} // namespace tavori
