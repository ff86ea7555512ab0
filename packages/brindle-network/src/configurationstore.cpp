#include "brindle/network/configurationstore.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace brindle::network {

// Both operations run without suspending, so one load or save finishes before the next starts.
QCoro::Task<std::optional<ConnectionConfiguration>> ConfigurationStore::load() {
    const QString path = path_;
    if (!QFileInfo::exists(path))
        co_return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(path);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileError(path);
    co_return ConnectionConfiguration::fromJson(bytes).validated();
}

QCoro::Task<void> ConfigurationStore::save(ConnectionConfiguration configuration) {
    const QString path = path_;
    const QByteArray bytes = configuration.validated().toJson();
    // A temporary file in the same folder, renamed over the target: readers see old or new whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw FileError(path);
    co_return;
}

} // namespace brindle::network
