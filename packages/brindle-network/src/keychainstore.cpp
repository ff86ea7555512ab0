#include "brindle/network/keychainstore.h"

#include "brindle/network/networkerror.h"

#include <secretservice.h>
#include <serialworker.h>

#include <QCoroFuture>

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

std::shared_ptr<KeychainStore> KeychainStore::create(QString nameSpace) {
    return std::shared_ptr<KeychainStore>(new KeychainStore(std::move(nameSpace)));
}

KeychainStore::KeychainStore(QString nameSpace)
    : namespace_(std::move(nameSpace)), worker_(std::make_shared<Worker>()) {}

KeychainStore::~KeychainStore() = default;

QCoro::Task<std::optional<QByteArray>> KeychainStore::load(QString key) {
    auto self = shared_from_this();
    auto worker = worker_;
    const QString service = namespace_;
    // The outcome is carried out of the worker as a value; exceptions stay on this side.
    struct Outcome {
        std::optional<QByteArray> data;
        std::optional<qint32> failure;
    };
    // The job holds copies only: the store may go away on the main thread meanwhile.
    const Outcome outcome = co_await worker->thread.run([secrets = worker->secrets, service, key] {
        Outcome result;
        try {
            result.data = secrets.lookup(service, key);
        } catch (const SecretError& error) {
            result.failure = storageStatus(error);
        }
        return result;
    });
    if (outcome.failure)
        throw NetworkError::storage(*outcome.failure);
    co_return outcome.data;
}

QCoro::Task<void> KeychainStore::save(std::optional<QByteArray> data, QString key) {
    auto self = shared_from_this();
    auto worker = worker_;
    const QString service = namespace_;
    const std::optional<qint32> failure =
        co_await worker->thread.run([secrets = worker->secrets, service, key, data] {
            try {
                if (data)
                    secrets.store(service, key, *data, label(service, key));
                else
                    secrets.clear(service, key);
            } catch (const SecretError& error) {
                return std::optional<qint32>(storageStatus(error));
            }
            return std::optional<qint32>();
        });
    if (failure)
        throw NetworkError::storage(*failure);
}

} // namespace brindle::network
