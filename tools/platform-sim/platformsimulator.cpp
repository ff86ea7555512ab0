/*
 * Answers the platform API for the HttpServer it owns. The server's handler calls handle, which
 * first hands out any queued fault and then routes on method and exact path. Login checks
 * accounts_ and makes a random token that expires at now_ plus the lifetime; the token is stored
 * in tokens_ and recorded in issued_. The list, connection and logout routes need a token that
 * bearer finds in tokens_ and that has not yet expired. The clock is a function, so a test can
 * move time with setWallClock.
 */
#include "platformsimulator.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace platformsim {

PlatformSimulator::PlatformSimulator(QObject* parent)
    : QObject(parent), server_([this](const Request& request) { return handle(request); }) {
    now_ = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
}

void PlatformSimulator::addService(QJsonObject service, QByteArray connection) {
    // Keys are lower-cased so they match ids taken from request paths. With no connection body
    // there is no entry, and that service's connection route answers 404.
    if (!connection.isEmpty())
        connections_.insert(service.value(QStringLiteral("id")).toString().toLower(), connection);
    services_.append(std::move(service));
}

std::optional<PlatformSimulator::Token> PlatformSimulator::bearer(const Request& request) const {
    const QByteArray authorization = request.header("Authorization");
    if (!authorization.startsWith("Bearer "))
        return std::nullopt;
    // "Bearer " is 7 characters. A token counts as expired as soon as expiresAt equals the current
    // time.
    const auto it = tokens_.constFind(QString::fromLatin1(authorization.mid(7)));
    if (it == tokens_.constEnd() || it->expiresAt <= now_())
        return std::nullopt;
    return *it;
}

Reply PlatformSimulator::handle(const Request& request) {
    // Faults are handed out in queue order, one per request, and they take the place of any route,
    // including login.
    if (!faults_.isEmpty())
        return faults_.takeFirst();
    const Reply unauthorized = Reply::json(401, R"({"error":"unauthorized"})");
    const QByteArray path = request.path;

    if (request.method == "POST" && path == "/api/login") {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString username = body.value(QStringLiteral("username")).toString();
        const auto account = accounts_.constFind(username);
        if (account == accounts_.constEnd() || *account != body.value(QStringLiteral("password")).toString())
            return unauthorized;
        if (revokeOnLogin_) {
            // Only this account's earlier tokens are erased, before the new one is made. issued_
            // keeps every token ever made.
            for (auto it = tokens_.begin(); it != tokens_.end();)
                it = it->username == username ? tokens_.erase(it) : std::next(it);
        }
        const QString token = QUuid::createUuid().toString(QUuid::Id128);
        const double expiresAt = now_() + tokenLifetime_;
        tokens_.insert(token, Token{username, expiresAt});
        issued_.append(token);
        return Reply::json(200, QJsonDocument(QJsonObject{{"token", token}, {"expires_at", expiresAt}})
                                    .toJson(QJsonDocument::Compact));
    }
    if (request.method == "GET" && path == "/api/services") {
        if (!bearer(request))
            return unauthorized;
        // Once a raw list is set, it replaces services_ entirely.
        if (!rawServiceList_.isEmpty())
            return Reply::json(200, rawServiceList_);
        QJsonArray list;
        for (const QJsonObject& service : services_)
            list.append(service);
        return Reply::json(200,
                           QJsonDocument(QJsonObject{{"services", list}}).toJson(QJsonDocument::Compact));
    }
    if (request.method == "GET" && path.startsWith("/api/services/") && path.endsWith("/connection")) {
        if (!bearer(request))
            return unauthorized;
        // "/api/services/" is 14 characters and "/connection" is 11. For
        // "/api/services/abc/connection" (28 characters) this takes mid(14, 3), which is "abc".
        const QString id = QString::fromLatin1(path.mid(14, path.size() - 14 - 11));
        const auto it = connections_.constFind(id);
        if (it == connections_.constEnd())
            return Reply::json(404, R"({"error":"no such service"})");
        return Reply::json(200, *it);
    }
    if (request.method == "POST" && path == "/api/logout") {
        const auto token = bearer(request);
        if (!token)
            return unauthorized;
        // Only the presented token is removed; the user's other tokens stay valid.
        tokens_.remove(QString::fromLatin1(request.header("Authorization").mid(7)));
        return Reply::json(200, R"({"ok":true})");
    }
    return Reply::json(404, R"({"error":"not found"})");
}

} // namespace platformsim
