/*
 * Checks that a route answers by sending one GET to the route's URL joined with a fixed path; any
 * 2xx status counts as success. create checks the path and time-out and forces redirects and
 * cookies off before building the session. check turns a bad server response into invalidResponse
 * and a non-2xx status into an http error, and lets every other URL error through unchanged.
 */
#include "brindle/network/httprouteprobe.h"

#include "brindle/network/networkerror.h"

#include "platform/urlerror.h"

#include <QUrl>

namespace brindle::network {

using namespace tavori;

std::shared_ptr<HTTPRouteProbe> HTTPRouteProbe::create(QString path, double timeout,
                                                       HttpSessionOptions options) {
    // The path must begin with exactly one slash and carry no query or fragment, because it is
    // appended to each route's URL as is.
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")) ||
        path.contains(QLatin1Char('?')) || path.contains(QLatin1Char('#')))
        throw NetworkError::invalidConfiguration();
    // Written so that NaN fails too.
    if (!(timeout > 0 && timeout <= 15))
        throw NetworkError::invalidConfiguration();
    // Forced off whatever the caller's options say.
    options.followRedirects = false;
    options.cookies = false;
    return std::shared_ptr<HTTPRouteProbe>(new HTTPRouteProbe(std::move(path), timeout, std::move(options)));
}

HTTPRouteProbe::HTTPRouteProbe(QString path, double timeout, HttpSessionOptions options)
    : path_(std::move(path)), timeout_(timeout), session_(std::move(options)) {}

QString HTTPRouteProbe::address(const Route& route) const {
    QString base = route.url;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + path_;
}

QCoro::Task<void> HTTPRouteProbe::check(Route route, CancelToken token) {
    // Keeps the probe, and so its session, alive across the suspension.
    auto self = shared_from_this();
    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(address(route), QUrl::StrictMode).toEncoded();
    // The time-out bounds the whole check, and the status is all a check needs.
    request.idleTimeout = timeout_;
    // Using the same value for both limits stops a slowly trickling answer from outlasting the
    // time-out.
    request.totalTimeout = timeout_;
    request.statusOnly = true;
    HttpResponse response;
    try {
        response = co_await session_.send(std::move(request), token);
    } catch (const UrlError& error) {
        if (error.code == UrlError::Code::badServerResponse)
            throw NetworkError::invalidResponse();
        throw;
    }
    // With redirects off, a 3xx status fails too; for example, 301 becomes http(301).
    if (response.status < 200 || response.status > 299)
        throw NetworkError::http(response.status);
}

} // namespace brindle::network
