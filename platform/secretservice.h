#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

struct _GCancellable;

namespace tavori {

// A failure of the secret service (locked collection, no service, D-Bus trouble); `code` is
// the GError code, never shown as it stands.
struct SecretError : std::exception {
    // The keyring stayed locked (its unlock prompt was dismissed) or refused a write without
    // saying why: libsecret's "is locked" code.
    static constexpr int refused = 2;
    // The call was abandoned by `SecretService::cancel()`.
    static constexpr int cancelled = -2;

    explicit SecretError(int code) : code(code) {}
    int code;
    const char* what() const noexcept override { return "secret service error"; }
};

// Generic secrets in the default collection of the session's Secret Service, keyed by the
// attributes "service" and "account" under one schema name. A locked item or collection is
// asked to unlock, which may put up the keyring's prompt; a prompt left unanswered keeps the
// call waiting. The calls block: callers that must not block run them on a worker of their own.
class SecretService {
public:
    explicit SecretService(QString schemaName);

    // None only when no item matches; an item that stays locked is `SecretError::refused`.
    std::optional<QByteArray> lookup(const QString& service, const QString& account) const;
    // Replaces the item with the same attributes, so one item remains. A write the service
    // declines without an error (nothing stored) is `SecretError::refused`.
    void store(const QString& service, const QString& account, const QByteArray& secret,
               const QString& label) const;
    // Removing an item that is not there succeeds; one that stays locked is refused.
    void clear(const QString& service, const QString& account) const;

    // Ends every later call of this object and its copies, and a D-Bus wait under way, with
    // `SecretError::cancelled`: for shutting down. A prompt already showing is left to its user:
    // libsecret does not end it.
    void cancel() const;

private:
    QByteArray schemaName_;
    std::shared_ptr<_GCancellable> cancellable_;
};

// What a call run on a worker came to: the secret it read, or its failure.
struct SecretOutcome {
    std::optional<QByteArray> secret;
    std::optional<SecretError> failure;
};

// Calls for a worker of their own (see `onWorker`). Each holds copies only, as its store may go
// meanwhile, and carries a failure in its outcome. Built outside the awaiting coroutine: g++ 12
// destroys coroutine parameters captured by a lambda inside the coroutine twice.
std::function<SecretOutcome()> lookupJob(SecretService secrets, QString service, QString account);
// Stores the secret, or clears the item when there is none.
std::function<SecretOutcome()> storeJob(SecretService secrets, QString service, QString account,
                                        std::optional<QByteArray> secret, QString label);

} // namespace tavori
