#include "platform/settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <sys/stat.h>

namespace tavori {

namespace {

QString pathFor(const QString& domain) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(folder).filePath(domain + QStringLiteral(".conf"));
}

bool truthyText(const QString& text) {
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 ||
        t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    bool ok = false;
    const double number = t.toDouble(&ok);
    return ok && number != 0;
}

// Which file is at the path: QSettings replaces the whole file through a new one renamed over
// it, so a write that reached the disk leaves another file there. Its status cannot tell: it
// keeps the first error it met for good, and a damaged file it read hides a failed write.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino};
}

// A kill between the creation of QSettings' lock file and its first line leaves a lock that
// names no owner, and the next write would wait 30 s on the main thread for it to go stale. One
// that names an owner is judged by QSettings itself.
void clearOwnerlessLock(const QString& file) {
    const QString path = file + QStringLiteral(".lock");
    QLockFile lock(path);
    qint64 pid = 0;
    QString host, application;
    if (QFileInfo::exists(path) && !lock.getLockInfo(&pid, &host, &application))
        lock.removeStaleLockFile();
}

void apply(QSettings& settings, const QString& key, const std::optional<QVariant>& value) {
    if (value)
        settings.setValue(key, *value);
    else
        settings.remove(key);
}

} // namespace

SettingsStore::SettingsStore(const QString& domain)
    : settings_(std::make_shared<QSettings>(pathFor(domain), QSettings::NativeFormat)), domain_(domain) {
    settings_->setFallbacksEnabled(false);
    // A file written in place and cut by a kill would lose every key; only a whole new file
    // renamed over the old one is a write.
    settings_->setAtomicSyncRequired(true);
}

SettingsStore SettingsStore::standard() {
    return SettingsStore(QStringLiteral(TAVORI_APP_ID));
}

SettingsStore SettingsStore::suite(const QString& name) {
    return SettingsStore(name);
}

QString SettingsStore::domain() const {
    return domain_;
}

QString SettingsStore::fileName() const {
    return settings_->fileName();
}

bool SettingsStore::contains(const QString& key) const {
    return settings_->contains(key);
}

std::optional<QByteArray> SettingsStore::data(const QString& key) const {
    const QVariant value = settings_->value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

bool SettingsStore::boolean(const QString& key, bool absent) const {
    const QVariant value = settings_->value(key);
    if (!value.isValid())
        return absent;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble() != 0;
    case QMetaType::QString:
        return truthyText(value.toString());
    default:
        return false;
    }
}

std::optional<QString> SettingsStore::string(const QString& key) const {
    const QVariant value = settings_->value(key);
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toString();
    default:
        return std::nullopt;
    }
}

QHash<QString, SettingsStore::Aside>& SettingsStore::asides() {
    static QHash<QString, Aside> pending;
    return pending;
}

void SettingsStore::keepAsideAtNextWrite(const QString& key, const QByteArray& bytes,
                                         const QString& replaced) {
    asides().insert(fileName(), Aside{key, bytes, replaced});
}

bool SettingsStore::write(const QString& key, const std::optional<QVariant>& value) {
    QList<std::pair<QString, std::optional<QVariant>>> changes;
    if (const auto aside = asides().constFind(fileName()); aside != asides().cend())
        changes = {{aside->replaced, std::nullopt}, {aside->key, QVariant(aside->bytes)}};
    changes.append({key, value});
    QList<std::pair<QString, std::optional<QVariant>>> before;
    for (const auto& change : changes)
        before.append({change.first, settings_->contains(change.first)
                                         ? std::optional(settings_->value(change.first))
                                         : std::nullopt});
    const FileIdentity was = identity(fileName());
    for (const auto& [changed, to] : changes)
        apply(*settings_, changed, to);
    clearOwnerlessLock(fileName());
    settings_->sync();
    const FileIdentity now = identity(fileName());
    if (now.exists && now != was) {
        asides().remove(fileName());
        return true;
    }
    // Every settings object of the process shares what is not written yet, and the next write
    // of any key would carry this one along: put back what the disk holds.
    for (auto it = before.crbegin(); it != before.crend(); ++it)
        apply(*settings_, it->first, it->second);
    settings_->sync();
    return false;
}

bool SettingsStore::setData(const QString& key, const QByteArray& value) {
    return write(key, QVariant(value));
}

bool SettingsStore::setBool(const QString& key, bool value) {
    return write(key, QVariant(value));
}

bool SettingsStore::setString(const QString& key, const QString& value) {
    return write(key, QVariant(value));
}

bool SettingsStore::remove(const QString& key) {
    return write(key, std::nullopt);
}

void SettingsStore::wipe() {
    asides().remove(fileName());
    settings_->clear();
    settings_->sync();
}

QByteArray SettingsStore::fileBytes() const {
    QFile file(fileName());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool SettingsStore::damaged() const {
    const QByteArray bytes = fileBytes();
    if (bytes.isEmpty())
        return false;
    // Read by a settings object of its own: the process's objects share one parse of a file and
    // only the first to read it hears that it failed.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return false;
    QSettings probe(copy.fileName(), QSettings::IniFormat);
    probe.allKeys();
    return probe.status() == QSettings::FormatError;
}

} // namespace tavori
