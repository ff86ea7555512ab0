#pragma once

#include "brindle/network/securestore.h"

#include <QString>

#include <memory>

namespace brindle::network {

// The secure store on the session's Secret Service: one generic secret per key, under the
// attributes service = namespace and account = key (verbatim, so letter case matters). The
// blocking calls run on one worker of this store, so each load and save runs whole, in order.
// Failures are `NetworkError::storage` with the Secret Service's error code.
class KeychainStore final : public SecureStore, public std::enable_shared_from_this<KeychainStore> {
public:
    static std::shared_ptr<KeychainStore> create(QString nameSpace);
    ~KeychainStore() override;

    const QString& nameSpace() const { return namespace_; }

    QCoro::Task<std::optional<QByteArray>> load(QString key) override;
    QCoro::Task<void> save(std::optional<QByteArray> data, QString key) override;

private:
    explicit KeychainStore(QString nameSpace);
    struct Worker;

    const QString namespace_;
    std::shared_ptr<Worker> worker_;
};

} // namespace brindle::network
