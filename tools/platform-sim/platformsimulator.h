#pragma once

#include "httpserver.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

namespace platformsim {

// The cloud platform's HTTPS API as the client sees it: sign-in with accounts, bearer tokens
// with an expiry, the service list, each service's tunnel configuration and sign-out. Faults
// can be queued for the next requests; every request is recorded by the server.
class PlatformSimulator : public QObject {
    Q_OBJECT
public:
    explicit PlatformSimulator(QObject* parent = nullptr);

    HttpServer& server() { return server_; }

    void addAccount(const QString& username, const QString& password) {
        accounts_.insert(username, password);
    }
    // A service in the list; its connection reply is `connection` (raw JSON) when set.
    void addService(QJsonObject service, QByteArray connection = {});
    void setServiceList(QByteArray rawBody) { rawServiceList_ = std::move(rawBody); }
    void setConnection(const QString& lowerCaseServiceId, QByteArray body) {
        connections_.insert(lowerCaseServiceId, std::move(body));
    }
    void setTokenLifetime(double seconds) { tokenLifetime_ = seconds; }
    // A fresh sign-in of an account revokes its older tokens.
    void setRevokeOnLogin(bool revoke) { revokeOnLogin_ = revoke; }
    void setWallClock(std::function<double()> now) { now_ = std::move(now); }

    // The next request (of any path) gets this reply instead of its real answer.
    void pushFault(Reply reply) { faults_.append(std::move(reply)); }
    void revokeAll() { tokens_.clear(); }

    QStringList issuedTokens() const { return issued_; }

    // The platform's answer to a request (the next fault, if one is queued).
    Reply handle(const Request& request);

private:
    struct Token {
        QString username;
        double expiresAt;
    };
    std::optional<Token> bearer(const Request& request) const;

    HttpServer server_;
    QHash<QString, QString> accounts_;
    QList<QJsonObject> services_;
    QByteArray rawServiceList_;
    QHash<QString, QByteArray> connections_;
    QHash<QString, Token> tokens_;
    QStringList issued_;
    QList<Reply> faults_;
    double tokenLifetime_ = 3600;
    bool revokeOnLogin_ = false;
    std::function<double()> now_;
};

} // namespace platformsim
