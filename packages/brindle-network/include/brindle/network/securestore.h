#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace brindle::network {

// Keyed storage of small secret blobs. Both calls may fail with `NetworkError::storage`.
// Callers await them on the main thread; a call that has started always runs to its end.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The bytes stored under `key`, or nothing when there is no item.
    virtual QCoro::Task<std::optional<QByteArray>> load(QString key) = 0;
    // With bytes, creates or replaces the item; with nothing, deletes it (a missing item is fine).
    virtual QCoro::Task<void> save(std::optional<QByteArray> data, QString key) = 0;
};

} // namespace brindle::network
