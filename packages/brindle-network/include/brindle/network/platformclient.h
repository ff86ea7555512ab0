#pragma once

#include "brindle/network/connectiondirectory.h"
#include "brindle/network/securestore.h"
#include "brindle/network/tcconfiguration.h"

#include "platform/httpsession.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QUrl>

#include <memory>
#include <optional>

namespace brindle::network {

// The platform's HTTPS client: sign-in, the service list, sign-out, and each service's tunnel
// configuration, cached in memory and in the secure store. Every request is HTTPS only, refuses
// redirects, sends no cookies and carries the bearer token when authenticated.
class PlatformClient final : public ConnectionDirectory, public std::enable_shared_from_this<PlatformClient> {
public:
    static constexpr qint64 bodyLimit = 1 << 20;
    // Seconds for a whole request, however steadily the answer trickles in.
    static constexpr double totalTimeout = 60;

    // Throws NetworkError::invalidConfiguration unless `baseURL` is plain "https" with a host, no
    // user, query or fragment, a path of "" or "/", and `accountNamespace` is not empty.
    static std::shared_ptr<PlatformClient> create(QString baseURL, QString accountNamespace,
                                                  std::shared_ptr<SecureStore> store,
                                                  tavori::HttpSessionOptions options = {});

    QCoro::Task<void> login(QString username, QString password, tavori::CancelToken token = {});
    QCoro::Task<QList<PlatformService>> services(tavori::CancelToken token = {});
    QCoro::Task<std::optional<TCConfiguration>> cached(QUuid service) override;
    QCoro::Task<TCConfiguration> refresh(QUuid service, tavori::CancelToken token) override;
    // Clears the session in every case; throws the request's error or the store's (which wins).
    QCoro::Task<void> logout(tavori::CancelToken token = {});
    QCoro::Task<void> removeCached(QUuid service);

    const QString& scope() const { return scope_; }
    // Seconds without progress before a request times out.
    void setRequestTimeout(double seconds) { timeout_ = seconds; }

    // Whether a reply came from the same scheme, host and port as the base address.
    static bool sameOrigin(const QUrl& root, const QUrl& reply);

private:
    struct Account {
        QString token;
        double expiresAt = 0;
    };
    PlatformClient(QUrl root, QString scope, std::shared_ptr<SecureStore> store,
                   tavori::HttpSessionOptions options);

    QCoro::Task<QJsonObject> request(QString path, std::optional<QByteArray> body, bool authenticated,
                                     tavori::CancelToken token);
    QCoro::Task<void> forgetSession(QString sentToken);
    static std::optional<Account> decodeAccount(const QByteArray& bytes);
    QString sessionKey() const { return scope_ + QStringLiteral("|session"); }
    QString configurationKey(const QUuid& service) const;

    QHash<QUuid, TCConfiguration> connectionsInMemory_;
    std::optional<Account> accountInMemory_;
    const QUrl root_;
    const QString scope_;
    const std::shared_ptr<SecureStore> store_;
    std::shared_ptr<tavori::Clock> clock_;
    tavori::HttpSession session_;
    double timeout_ = 15;
};

} // namespace brindle::network
