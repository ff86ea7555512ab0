#pragma once

#include "brindle/network/securestore.h"

#include <QHash>

#include <optional>

namespace brindle::network {

// A secure store held in memory, for tests that must make storage fail on purpose.
class MemorySecureStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QByteArray>> load(QString key) override;
    QCoro::Task<void> save(std::optional<QByteArray> data, QString key) override;

    // The next loads (or saves) fail with `NetworkError::storage(status)` until cleared.
    void failLoads(std::optional<qint32> status) { failLoads_ = status; }
    void failSaves(std::optional<qint32> status) { failSaves_ = status; }

    QHash<QString, QByteArray> items;
    int loads = 0;
    int saves = 0;

private:
    std::optional<qint32> failLoads_;
    std::optional<qint32> failSaves_;
};

} // namespace brindle::network
