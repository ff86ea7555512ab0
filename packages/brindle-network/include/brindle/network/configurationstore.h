#pragma once

#include "brindle/network/failoverrecords.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace brindle::network {

// A file that could not be read or written; the file is left as it was.
struct FileError : std::exception {
    explicit FileError(QString path) : path(std::move(path)) {}
    QString path;
    const char* what() const noexcept override { return "file error"; }
};

// Keeps one connection configuration in one JSON file, replaced atomically on save.
class ConfigurationStore {
public:
    explicit ConfigurationStore(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }

    // Nothing when there is no file; a file that cannot be read, decoded or validated throws.
    QCoro::Task<std::optional<ConnectionConfiguration>> load();
    // Validates first: an invalid configuration throws and nothing is written.
    QCoro::Task<void> save(ConnectionConfiguration configuration);

private:
    QString path_;
};

} // namespace brindle::network
