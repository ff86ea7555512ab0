/*
 * Checks that a server's API base answers as go2rtc. testConnection asks for the "api" path
 * through request. request may swap in the remote-access route, fills in the credentials, bounds
 * time and body size, and maps HTTP failures to MonitorError cases. versionFrom then takes the
 * version text out of the body.
 */
#include "core/go2rtcclient.h"

#include "core/monitorerror.h"
#include "core/monitornetwork.h"
#include "core/nassession.h"
#include "core/sourcevalidation.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tavori {

std::shared_ptr<HttpSession> Go2RTCClient::makeEditorSession(std::shared_ptr<Clock> clock) {
    // The editor's session follows redirects.
    return makeNasSession(Redirects::followed, std::move(clock));
}

Go2RTCClient::Go2RTCClient(std::shared_ptr<HttpSession> session, bool resolvesRoute, double resourceTimeout)
    : session_(std::move(session)), resolvesRoute_(resolvesRoute), resourceTimeout_(resourceTimeout) {}

QCoro::Task<QByteArray> Go2RTCClient::request(MonitorServer server, QString password, QString path,
                                              CancelToken token) {
    // Only a client built with resolvesRoute swaps in the active remote bases. effective still
    // returns the server unchanged unless remote access is bound to it.
    if (resolvesRoute_)
        server = MonitorNetwork::shared().effective(server);
    const ServerConfiguration configuration = SourceValidation::serverConfiguration(server);
    // A password passed by the caller wins. Otherwise the one embedded in the server configuration
    // is used, if there is one.
    if (password.isEmpty())
        password = configuration.embeddedPassword.value_or(QString());
    const QString user = configuration.server.username;

    // The trailing slash makes the base behave like a directory, so "api" is appended to its path
    // instead of replacing the last segment. A failure to parse, to resolve or to print the
    // address all end in the same validation error.
    const auto base = UrlComponents::parse(QString(configuration.server.apiURL + u'/'));
    const auto target = base ? base->resolved(path) : std::nullopt;
    const auto targetText = target ? target->string() : std::nullopt;
    if (!targetText)
        throw MonitorError::validation(QStringLiteral("API 地址格式不正确。"));

    HttpRequest request;
    request.url = targetText->toUtf8();
    request.idleTimeout = timeout;
    request.totalTimeout = resourceTimeout_;
    request.bodyLimit = bodyLimit;
    // The Authorization header is sent only when there is a user or a password; when both are
    // empty, the request carries no credentials.
    if (!user.isEmpty() || !password.isEmpty())
        request.headers.append(qMakePair(QByteArray("Authorization"),
                                         QByteArray(HttpSession::basicAuthorization(user, password))));

    // This copy of the session pointer keeps the session alive across the await.
    auto session = session_;
    const HttpResponse response = co_await session->send(std::move(request), token);
    // 401 and 403 are checked before the general status range, so they surface as rejected
    // credentials rather than as a bare HTTP status.
    if (response.status == 401 || response.status == 403)
        throw MonitorError::authenticationRequired();
    if (response.status < 200 || response.status > 299)
        throw MonitorError::httpStatus(response.status);
    // No go2rtc answer is that large: the answer is not one.
    if (response.bodyOverLimit)
        throw MonitorError::invalidResponse();
    co_return response.body;
}

QCoro::Task<QString> Go2RTCClient::testConnection(MonitorServer server, QString password, CancelToken token) {
    const QByteArray body =
        co_await request(std::move(server), std::move(password), QStringLiteral("api"), token);
    co_return versionFrom(body);
}

QString Go2RTCClient::versionFrom(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A parse error, a non-object body, or a version that is missing, not text or empty all fall
    // through to the single invalidResponse throw below.
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonValue version = document.object().value(QStringLiteral("version"));
        if (version.isString() && !version.toString().isEmpty())
            return version.toString();
    }
    throw MonitorError::invalidResponse();
}

} // namespace tavori
