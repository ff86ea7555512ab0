#include "core/credentialstore.h"

#include "core/monitorerror.h"

#include "platform/secretservice.h"
#include "platform/serialworker.h"

#include <QStringDecoder>

#include <functional>

namespace tavori {

const QString KeychainCredentialStore::schemaName = QStringLiteral("org.tavori.Credential");

struct KeychainCredentialStore::Worker {
    SerialWorker thread;
    SecretService secrets{KeychainCredentialStore::schemaName};
};

namespace {

struct Outcome {
    std::optional<QByteArray> data;
    std::optional<int> failure;
};

// The jobs are built outside the coroutines (g++ 12 destroys coroutine parameters captured by
// a lambda inside the coroutine twice) and hold copies only.
std::function<Outcome()> readJob(SecretService secrets, QString service, QString account) {
    return [secrets, service, account] {
        Outcome outcome;
        try {
            outcome.data = secrets.lookup(service, account);
        } catch (const SecretError& e) {
            outcome.failure = e.code;
        }
        return outcome;
    };
}

// An empty password clears the item.
std::function<Outcome()> writeJob(SecretService secrets, QString service, QString account, QString password) {
    return [secrets, service, account, password] {
        Outcome outcome;
        try {
            if (password.isEmpty())
                secrets.clear(service, account);
            else
                secrets.store(service, account, password.toUtf8(), QStringLiteral("Tavori password"));
        } catch (const SecretError& e) {
            outcome.failure = e.code;
        }
        return outcome;
    };
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : service_(std::move(service)), worker_(std::make_shared<Worker>()) {}

KeychainCredentialStore::~KeychainCredentialStore() {
    worker_->secrets.cancel();
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::password(QString account) {
    auto worker = worker_;
    const Outcome outcome = co_await onWorker(worker->thread, readJob(worker->secrets, service_, account));
    if (outcome.failure)
        throw MonitorError::credential(QString::number(*outcome.failure));
    if (!outcome.data)
        co_return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*outcome.data);
    if (decoder.hasError())
        throw MonitorError::credential(QStringLiteral("0"));
    co_return text;
}

QCoro::Task<void> KeychainCredentialStore::setPassword(QString password, QString account) {
    auto worker = worker_;
    const Outcome outcome =
        co_await onWorker(worker->thread, writeJob(worker->secrets, service_, account, password));
    if (outcome.failure)
        throw MonitorError::credential(QString::number(*outcome.failure));
}

QCoro::Task<void> KeychainCredentialStore::removePassword(QString account) {
    return setPassword(QString(), std::move(account));
}

QCoro::Task<std::optional<QString>> MemoryCredentialStore::password(QString account) {
    const auto it = values_.constFind(account);
    if (it == values_.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemoryCredentialStore::setPassword(QString password, QString account) {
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
