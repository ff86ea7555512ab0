#pragma once

#include <QByteArray>
#include <QString>

#include <QHash>
#include <memory>

#include <optional>

class QSettings;
class QVariant;

namespace tavori {

// The user-defaults store: one QSettings file in native (INI) format per domain under the user's
// configuration folder. Copies share one store. Values are read with the platform's type rules,
// not QVariant's conversions. Every write is on disk when it returns true; one that did not
// reach the disk returns false and leaves the store holding what the disk holds.
class SettingsStore {
public:
    // The application's own domain (its identifier).
    static SettingsStore standard();
    // A named suite, kept apart from the standard domain.
    static SettingsStore suite(const QString& name);

    QString domain() const;
    QString fileName() const;

    bool contains(const QString& key) const;
    // Only a data value counts: a text or number under the key reads as no data.
    std::optional<QByteArray> data(const QString& key) const;
    // True for a true Boolean, a non-zero number, or the text "YES", "true" or a non-zero
    // number (in any case); false for anything else; `absent` when the key is missing.
    bool boolean(const QString& key, bool absent = false) const;
    // A text gives itself, a number its decimal text; other types and a missing key give none.
    std::optional<QString> string(const QString& key) const;

    bool setData(const QString& key, const QByteArray& value);
    bool setBool(const QString& key, bool value);
    bool setString(const QString& key, const QString& value);
    bool remove(const QString& key);

    // Removes every key of this domain (the suite's persistent domain).
    void wipe();

    // The next write of this file by any store of the process also puts `bytes` under `key` and
    // removes `replaced`: what could not be read of a damaged file is kept aside before anything
    // rewrites the file from what could.
    void keepAsideAtNextWrite(const QString& key, const QByteArray& bytes, const QString& replaced);

    // The file holds bytes that do not read as a settings file at all, so which keys it held
    // cannot be told. An absent or empty file is not damaged.
    bool damaged() const;
    // The file's bytes as they are on disk; empty when there is no file.
    QByteArray fileBytes() const;

private:
    explicit SettingsStore(const QString& domain);
    bool write(const QString& key, const std::optional<QVariant>& value);
    struct Aside {
        QString key;
        QByteArray bytes;
        QString replaced;
    };
    // Per file, until a write of it lands.
    static QHash<QString, Aside>& asides();
    std::shared_ptr<QSettings> settings_;
    QString domain_;
};

} // namespace tavori
