#pragma once

#include <QHash>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavori {

// Passwords by account text ("server." or "camera." + upper-case UUID). The calls are awaited
// on the main thread and fail with `MonitorError::credential` on a failure of the store
// itself; a call that has started always runs to its end.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // None when nothing is stored under the account.
    virtual QCoro::Task<std::optional<QString>> password(QString account) = 0;
    // An empty password removes the entry instead.
    virtual QCoro::Task<void> setPassword(QString password, QString account) = 0;
    // Removing an entry that does not exist succeeds.
    virtual QCoro::Task<void> removePassword(QString account) = 0;
};

// Each password one generic secret of the session's keychain, under `service`. The keychain
// may block for as long as its unlock prompt stays open, so its calls run on one worker of
// this store, whole and in the order they were made, and the window goes on meanwhile.
class KeychainCredentialStore final : public CredentialStore {
public:
    // The secret service schema that every item of these stores carries.
    static const QString schemaName;

    explicit KeychainCredentialStore(QString service);
    // Calls that have not reached the keychain yet end as failures. (libsecret leaves a prompt
    // that is already showing to its user.)
    ~KeychainCredentialStore() override;
    const QString& service() const { return service_; }

    QCoro::Task<std::optional<QString>> password(QString account) override;
    QCoro::Task<void> setPassword(QString password, QString account) override;
    QCoro::Task<void> removePassword(QString account) override;

private:
    struct Worker;
    QString service_;
    std::shared_ptr<Worker> worker_;
};

// For the life of the process only; never fails, and answers at once.
class MemoryCredentialStore final : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> password(QString account) override;
    QCoro::Task<void> setPassword(QString password, QString account) override;
    QCoro::Task<void> removePassword(QString account) override;

    const QHash<QString, QString>& values() const { return values_; }

private:
    QHash<QString, QString> values_;
};

} // namespace tavori
