/*
 * Keeps passwords behind one interface in two ways. The keychain store runs each secret-service
 * lookup and write as a job on its own serial worker, and turns any service failure into
 * MonitorError::credential with the failure's numeric code. The memory store keeps a plain map for
 * the life of the process. In both stores, setting an empty password deletes the entry.
 */
#include "core/credentialstore.h"

#include "core/monitorerror.h"

#include "platform/secretservice.h"
#include "platform/serialworker.h"

#include <QStringDecoder>

namespace tavori {

const QString KeychainCredentialStore::schemaName = QStringLiteral("org.tavori.Credential");

// The worker pairs the serial thread with the secret service behind one shared pointer, so calls
// that are still running can keep both alive.
struct KeychainCredentialStore::Worker {
    SerialWorker thread;
    SecretService secrets{KeychainCredentialStore::schemaName};
};

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : service_(std::move(service)), worker_(std::make_shared<Worker>()) {}

KeychainCredentialStore::~KeychainCredentialStore() {
    // Cancelling the service at destruction is what makes queued calls end as failures.
    worker_->secrets.cancel();
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::password(QString account) {
    // This local copy of the shared pointer keeps the worker alive across the await, even if the
    // store itself is destroyed meanwhile.
    auto worker = worker_;
    const SecretOutcome outcome =
        co_await onWorker(worker->thread, lookupJob(worker->secrets, service_, account));
    if (outcome.failure)
        throw MonitorError::credential(QString::number(outcome.failure->code));
    // When there is no failure and no secret, nothing is stored under the account, and the answer
    // is none rather than an error.
    if (!outcome.secret)
        co_return std::nullopt;
    // A stateless UTF-8 decoder reports invalid bytes through hasError. Stored bytes that are not
    // valid UTF-8 are treated as a store failure with the status text "0" instead of being
    // returned garbled.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*outcome.secret);
    if (decoder.hasError())
        throw MonitorError::credential(QStringLiteral("0"));
    co_return text;
}

QCoro::Task<void> KeychainCredentialStore::setPassword(QString password, QString account) {
    auto worker = worker_;
    // An empty password clears the item.
    const std::optional<QByteArray> secret =
        password.isEmpty() ? std::nullopt : std::optional(password.toUtf8());
    const SecretOutcome outcome =
        co_await onWorker(worker->thread, storeJob(worker->secrets, service_, account, secret,
                                                   QStringLiteral("Tavori password")));
    if (outcome.failure)
        throw MonitorError::credential(QString::number(outcome.failure->code));
}

QCoro::Task<void> KeychainCredentialStore::removePassword(QString account) {
    // Removing is writing an empty password, which setPassword turns into deleting the item.
    return setPassword(QString(), std::move(account));
}

QCoro::Task<std::optional<QString>> MemoryCredentialStore::password(QString account) {
    const auto it = values_.constFind(account);
    if (it == values_.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemoryCredentialStore::setPassword(QString password, QString account) {
    // This mirrors the keychain store: an empty password deletes the entry, so password() then
    // answers none.
    if (password.isEmpty())
        values_.remove(account);
    else
        values_.insert(account, password);
    co_return;
}

QCoro::Task<void> MemoryCredentialStore::removePassword(QString account) {
    values_.remove(account);
    co_return;
}

} // namespace tavori
