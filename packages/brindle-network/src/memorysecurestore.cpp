/*
 * Keeps items in a hash and counts every load and save, including those made to fail. When a
 * failure status is set, each call throws a storage error with it.
 */
#include "brindle/network/memorysecurestore.h"

#include "brindle/network/networkerror.h"

namespace brindle::network {

QCoro::Task<std::optional<QByteArray>> MemorySecureStore::load(QString key) {
    ++loads;
    if (failLoads_)
        throw NetworkError::storage(*failLoads_);
    // A missing key gives nothing rather than an error.
    const auto it = items.constFind(key);
    if (it == items.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemorySecureStore::save(std::optional<QByteArray> data, QString key) {
    ++saves;
    if (failSaves_)
        throw NetworkError::storage(*failSaves_);
    if (data)
        items.insert(key, *data);
    else
        items.remove(key);
    co_return;
}

} // namespace brindle::network
