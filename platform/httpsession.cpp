#include "platform/httpsession.h"

#include "platform/urlerror.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

namespace tavori {

namespace {

class NoCookies final : public QNetworkCookieJar {
public:
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

constexpr int maximumRedirects = 16;

// Resumes when the reply has finished (at once if it already has). `finished` is emitted from
// inside the reply's own calls (abort, its network slots), and the resumed caller may end the
// request and free the session with its replies: so the resume waits for the event loop, when
// the reply has left every call of its own.
struct ReplyFinished {
    QNetworkReply* reply;
    QMetaObject::Connection connection;

    bool await_ready() const { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        connection = QObject::connect(reply, &QNetworkReply::finished, reply, [this, handle] {
            QObject::disconnect(connection);
            // Posted to the application, not the reply, which the resumed caller may free. The reply
            // is owned by the suspended frame, so while it lives the frame does.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard = QPointer<QNetworkReply>(reply), handle] {
                    if (guard)
                        handle.resume();
                },
                Qt::QueuedConnection);
        });
    }
    void await_resume() const {}
};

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

} // namespace

struct HttpSession::Impl {
    HttpSessionOptions options;
    QNetworkAccessManager manager;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

QByteArray HttpResponse::header(QByteArrayView name) const {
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
    auto& manager = impl_->manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setProxy(QNetworkProxy::NoProxy);
    manager.setStrictTransportSecurityEnabled(false);
    manager.setAutoDeleteReplies(false);
    if (!impl_->options.cookies)
        manager.setCookieJar(new NoCookies);
    else
        manager.setCookieJar(new QNetworkCookieJar);
    if (!impl_->options.caCertificates.isEmpty())
        impl_->tls.addCaCertificates(impl_->options.caCertificates);
}

HttpSession::~HttpSession() = default;

QByteArray HttpSession::basicAuthorization(const QString& user, const QString& password) {
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

namespace {

enum class Abort { none, cancelled, timedOut, overLimit };

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

struct Exchange {
    HttpResponse response;
    Abort abort = Abort::none;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QUrl redirect;
};

QCoro::Task<Exchange> exchangeOnce(std::shared_ptr<HttpSession::Impl> impl, const HttpRequest& request,
                                   const QUrl& url, CancelToken token) {
    QNetworkRequest qrequest(url);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!impl->options.cookies) {
        qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }
    qrequest.setSslConfiguration(impl->tls);
    qrequest.setTransferTimeout(0);
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value);

    Exchange result;
    if (token.isCancelled())
        throw UrlError(UrlError::Code::cancelled);
    // Deleted later: an abort inside the reply's own readyRead finishes it, and this coroutine may
    // resume and end while that signal is still being delivered.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        impl->manager.sendCustomRequest(qrequest, request.method, request.body));
    QPointer<QNetworkReply> guard = reply.get();
    Clock& clock = *impl->options.clock;

    auto abortFor = [&result, guard](Abort why) {
        if (result.abort == Abort::none && guard && !guard->isFinished()) {
            result.abort = why;
            guard->abort();
        }
    };
    Scheduler::TimerId idleTimer = 0, totalTimer = 0;
    auto rearmIdle = [&] {
        if (request.idleTimeout <= 0)
            return;
        clock.unschedule(idleTimer);
        idleTimer = clock.schedule(request.idleTimeout, false, [&] { abortFor(Abort::timedOut); });
    };
    rearmIdle();
    if (request.totalTimeout > 0)
        totalTimer = clock.schedule(request.totalTimeout, false, [&] { abortFor(Abort::timedOut); });

    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        rearmIdle();
        if (request.discardBody) {
            guard->skip(guard->bytesAvailable());
            return;
        }
        result.response.body += guard->readAll();
        if (request.bodyLimit >= 0 && result.response.body.size() > request.bodyLimit) {
            result.response.body.truncate(request.bodyLimit);
            abortFor(Abort::overLimit);
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(), [&] { rearmIdle(); });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] { rearmIdle(); });
    // Cancel may come from any thread; the abort must happen on ours.
    auto registration = token.onCancel([guard, &result] {
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, &result] {
                if (guard && !guard->isFinished() && result.abort == Abort::none) {
                    result.abort = Abort::cancelled;
                    guard->abort();
                }
            },
            Qt::QueuedConnection);
    });

    // Named, not braced: g++ 12 destroys a braced temporary inside co_await twice.
    ReplyFinished finished{reply.get(), {}};
    co_await finished;

    registration.reset();
    clock.unschedule(idleTimer);
    clock.unschedule(totalTimer);
    QObject::disconnect(reply.get(), nullptr, nullptr, nullptr);
    if (result.abort == Abort::none && !request.discardBody)
        result.response.body += reply->readAll();

    result.error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.response.status = status.isValid() ? status.toInt() : 0;
    result.response.url = url.toEncoded();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        result.response.headers.append({name, value});
    if (result.response.status >= 300 && result.response.status < 400) {
        const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
        if (target.isValid())
            result.redirect = url.resolved(target.toUrl());
    }
    co_return result;
}

} // namespace

QCoro::Task<HttpResponse> HttpSession::send(HttpRequest request, CancelToken token) {
    auto impl = impl_;
    QUrl url = QUrl::fromEncoded(request.url, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        throw UrlError(UrlError::Code::badURL);
    const QUrl origin = url;
    for (int redirects = 0;; ++redirects) {
        Exchange exchange = co_await exchangeOnce(impl, request, url, token);
        switch (exchange.abort) {
        case Abort::cancelled:
            throw UrlError(UrlError::Code::cancelled, exchange.error);
        case Abort::timedOut:
            throw UrlError(UrlError::Code::timedOut, exchange.error);
        case Abort::overLimit:
            exchange.response.bodyOverLimit = true;
            co_return exchange.response;
        case Abort::none:
            break;
        }
        if (token.isCancelled())
            throw UrlError(UrlError::Code::cancelled);
        // A reply cut short after its status line is a lost connection, not an answer.
        const int qtError = int(exchange.error);
        if (qtError >= 1 && qtError <= 199)
            throw UrlError(UrlError::fromQt(exchange.error), qtError);
        if (exchange.response.status == 0)
            throw UrlError(qtError ? UrlError::fromQt(exchange.error) : UrlError::Code::badServerResponse,
                           qtError);
        if (!impl->options.followRedirects || !exchange.redirect.isValid())
            co_return exchange.response;
        if (redirects + 1 >= maximumRedirects)
            throw UrlError(UrlError::Code::httpTooManyRedirects);

        const int status = exchange.response.status;
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
        }
        if (!keepsAuthorization(origin, exchange.redirect)) {
            request.headers.removeIf([](const auto& header) {
                return header.first.compare("Authorization", Qt::CaseInsensitive) == 0;
            });
        }
        url = exchange.redirect;
    }
}

} // namespace tavori
