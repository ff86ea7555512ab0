#pragma once

#include "platform/secretservice.h"

#include <QHash>
#include <QString>

#include <optional>

namespace tavori {

// Passwords by account text ("server." or "camera." + upper-case UUID). Calls are synchronous
// and throw `MonitorError::credential` on a failure of the store itself.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // None when nothing is stored under the account.
    virtual std::optional<QString> password(const QString& account) = 0;
    // An empty password removes the entry instead.
    virtual void setPassword(const QString& password, const QString& account) = 0;
    // Removing an entry that does not exist succeeds.
    virtual void removePassword(const QString& account) = 0;
};

// Each password one generic secret of the session's keychain, under `service`.
class KeychainCredentialStore final : public CredentialStore {
public:
    // The secret service schema that every item of these stores carries.
    static const QString schemaName;

    explicit KeychainCredentialStore(QString service);
    const QString& service() const { return service_; }

    std::optional<QString> password(const QString& account) override;
    void setPassword(const QString& password, const QString& account) override;
    void removePassword(const QString& account) override;

private:
    QString service_;
    SecretService secrets_;
};

// For the life of the process only; never fails.
class MemoryCredentialStore final : public CredentialStore {
public:
    std::optional<QString> password(const QString& account) override;
    void setPassword(const QString& password, const QString& account) override;
    void removePassword(const QString& account) override;

    const QHash<QString, QString>& values() const { return values_; }

private:
    QHash<QString, QString> values_;
};

} // namespace tavori
