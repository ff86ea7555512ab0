/*
 * Implements the secure store over the Secret Service. Each lookup or store runs as a job on a
 * worker thread held by the store, and the coroutine resumes with that job's outcome. Items are
 * filed under the store's namespace and the key, and any failure becomes NetworkError::storage
 * carrying the error code.
 */
#include "brindle/network/keychainstore.h"

#include "brindle/network/networkerror.h"

#include "platform/secretservice.h"
#include "platform/serialworker.h"

namespace brindle::network {

using namespace tavori;

namespace {

// Secret Service error codes are GError codes; 0 must not look like "read nothing".
qint32 storageStatus(const SecretError& error) {
    // A code of 5 stays 5, while a code of 0 becomes -1.
    return error.code == 0 ? -1 : qint32(error.code);
}

// The item's visible label is the namespace and key joined by one space.
QString label(const QString& nameSpace, const QString& key) {
    return nameSpace + QLatin1Char(' ') + key;
}

} // namespace

struct KeychainStore::Worker {
    SerialWorker thread;
    SecretService secrets{QStringLiteral("org.tavori.SecureStore")};
};

KeychainStore::~KeychainStore() = default;

std::shared_ptr<KeychainStore> KeychainStore::create(QString nameSpace) {
    return std::shared_ptr<KeychainStore>(new KeychainStore(std::move(nameSpace)));
}

KeychainStore::KeychainStore(QString nameSpace)
    : namespace_(std::move(nameSpace)), worker_(std::make_shared<Worker>()) {}

QCoro::Task<std::optional<QByteArray>> KeychainStore::load(QString key) {
    // Both copies keep the store and its worker alive while the job runs, even if every other
    // owner lets go.
    auto self = shared_from_this();
    auto worker = worker_;
    const SecretOutcome outcome =
        co_await onWorker(worker->thread, lookupJob(worker->secrets, namespace_, key));
    if (outcome.failure)
        throw NetworkError::storage(storageStatus(*outcome.failure));
    // Gives nothing when no item exists under the key.
    co_return outcome.secret;
}

QCoro::Task<void> KeychainStore::save(std::optional<QByteArray> data, QString key) {
    auto self = shared_from_this();
    auto worker = worker_;
    const SecretOutcome outcome = co_await onWorker(
        worker->thread, storeJob(worker->secrets, namespace_, key, data, label(namespace_, key)));
    if (outcome.failure)
        throw NetworkError::storage(storageStatus(*outcome.failure));
}

} // namespace brindle::network
