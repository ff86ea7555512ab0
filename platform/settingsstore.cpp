#include "platform/settingsstore.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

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

} // namespace

SettingsStore::SettingsStore(const QString& domain)
    : settings_(std::make_shared<QSettings>(pathFor(domain), QSettings::NativeFormat)), domain_(domain) {
    settings_->setFallbacksEnabled(false);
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

void SettingsStore::setData(const QString& key, const QByteArray& value) {
    settings_->setValue(key, value);
    settings_->sync();
}

void SettingsStore::setBool(const QString& key, bool value) {
    settings_->setValue(key, value);
    settings_->sync();
}

void SettingsStore::setString(const QString& key, const QString& value) {
    settings_->setValue(key, value);
    settings_->sync();
}

void SettingsStore::remove(const QString& key) {
    settings_->remove(key);
    settings_->sync();
}

void SettingsStore::wipe() {
    settings_->clear();
    settings_->sync();
}

} // namespace tavori
