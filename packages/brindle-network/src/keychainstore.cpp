#include "brindle/network/keychainstore.h"

#include "brindle/network/networkerror.h"

#include "platform/secretservice.h"
#include "platform/serialworker.h"

#include <functional>

namespace brindle::network {

using namespace tavori;

namespace {

// Secret Service error codes are GError codes; 0 must not look like "read nothing".
qint32 storageStatus(const SecretError& error) {
    return error.code == 0 ? -1 : qint32(error.code);
}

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

namespace {

struct LoadOutcome {
    std::optional<QByteArray> data;
    std::optional<qint32> failure;
};

// The jobs are built outside the coroutines (g++ 12 destroys coroutine parameters captured by
// a lambda inside the coroutine twice) and hold copies only: the store may go away meanwhile.
std::function<LoadOutcome()> loadJob(SecretService secrets, QString service, QString key) {
    return [secrets, service, key] {
        LoadOutcome result;
        try {
            result.data = secrets.lookup(service, key);
        } catch (const SecretError& error) {
            result.failure = storageStatus(error);
        }
        return result;
    };
}

std::function<std::optional<qint32>()> saveJob(SecretService secrets, QString service, QString key,
                                               std::optional<QByteArray> data) {
    return [secrets, service, key, data]() -> std::optional<qint32> {
        try {
            if (data)
                secrets.store(service, key, *data, label(service, key));
            else
                secrets.clear(service, key);
        } catch (const SecretError& error) {
            return storageStatus(error);
        }
        return std::nullopt;
    };
}

} // namespace

QCoro::Task<std::optional<QByteArray>> KeychainStore::load(QString key) {
    auto self = shared_from_this();
    auto worker = worker_;
    const LoadOutcome outcome = co_await onWorker(worker->thread, loadJob(worker->secrets, namespace_, key));
    if (outcome.failure)
        throw NetworkError::storage(*outcome.failure);
    co_return outcome.data;
}

QCoro::Task<void> KeychainStore::save(std::optional<QByteArray> data, QString key) {
    auto self = shared_from_this();
    auto worker = worker_;
    const std::optional<qint32> failure =
        co_await onWorker(worker->thread, saveJob(worker->secrets, namespace_, key, data));
    if (failure)
        throw NetworkError::storage(*failure);
}

} // namespace brindle::network
