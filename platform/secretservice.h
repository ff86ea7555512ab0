#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace tavori {

// A failure of the secret service (locked collection, no service, D-Bus trouble); `code` is
// the GError code, never shown as it stands.
struct SecretError : std::exception {
    explicit SecretError(int code) : code(code) {}
    int code;
    const char* what() const noexcept override { return "secret service error"; }
};

// Generic secrets in the default collection of the session's Secret Service, keyed by the
// attributes "service" and "account" under one schema name. The calls block; callers that
// must not block run them on a worker of their own.
class SecretService {
public:
    explicit SecretService(QString schemaName);

    std::optional<QByteArray> lookup(const QString& service, const QString& account) const;
    // Replaces the item with the same attributes, so one item remains.
    void store(const QString& service, const QString& account, const QByteArray& secret,
               const QString& label) const;
    // Removing an item that is not there succeeds.
    void clear(const QString& service, const QString& account) const;

private:
    QByteArray schemaName_;
};

} // namespace tavori
