/*
 * Backs the settings tab. It reports the saved-server count from the store and reads and writes
 * the keep-awake flag in the network's settings store. The server sheet and the platform sign-in
 * screen are created on demand as children, and the view reaches them through properties. Closing
 * one schedules its deletion and clears the pointer, so the showing properties follow whether the
 * pointer is set. The licence text is read from the configured files each time the page opens and
 * dropped when it closes.
 */
#include "app/monitorsettingsmodel.h"

#include "core/monitornetwork.h"
#include "core/monitorstore.h"

#include "platform/settingsstore.h"

#include <QFile>
#include <QStringDecoder>

namespace tavori {

namespace {
const QString keepAwakeKey = QStringLiteral("monitor.keepScreenAwake");

// Only a value whose type is exactly QString is used. A missing key, or a number such as {"build":
// 7}, falls back, so the fallback shows instead of "7".
QString textValue(const QVariantMap& info, const char* key, const QString& fallback) {
    const QVariant value = info.value(QLatin1String(key));
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

// A file that is missing, unreadable or not UTF-8 counts as absent.
std::optional<QString> readUtf8(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // The decoder is stateless, so each call decodes the whole buffer on its own. A single invalid
    // byte then sets hasError and discards the whole file, so no replacement characters are shown.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}
} // namespace

// Store and network are held by reference and must outlive the model. The settings store is the
// network's own.
MonitorSettingsModel::MonitorSettingsModel(MonitorStore& store, MonitorNetwork& network, QObject* parent)
    : QObject(parent), store_(store), network_(network), defaults_(network.defaults()) {
    connect(&store_, &MonitorStore::serversChanged, this, &MonitorSettingsModel::savedServersChanged);
}

QVariantMap MonitorSettingsModel::applicationInfo() {
    QVariantMap info{{QLatin1String(versionKey), QStringLiteral(TAVORI_VERSION)}};
    const QString build = QStringLiteral(TAVORI_BUILD_NUMBER);
    // An empty build macro leaves the key absent, so versionText shows its fallback build rather
    // than an empty one.
    if (!build.isEmpty())
        info.insert(QLatin1String(buildKey), build);
    return info;
}

QString MonitorSettingsModel::versionText(const QVariantMap& info) {
    // Example: {version: "2.1"} with no build gives "2.1 · Build 2".
    return textValue(info, versionKey, QStringLiteral("1.0.0")) + QStringLiteral(" · Build ") +
           textValue(info, buildKey, QStringLiteral("2"));
}

QString MonitorSettingsModel::licenceText(const QStringList& files) {
    QStringList texts;
    for (const QString& file : files)
        if (auto text = readUtf8(file))
            texts.append(std::move(*text));
    // Unreadable files are skipped. With none readable the result is empty, and readable files A
    // and B give A, a blank line, then B.
    return texts.join(QStringLiteral("\n\n"));
}

QStringList MonitorSettingsModel::bundledLicenceFiles() {
    return {QStringLiteral(":/tavori/resources/ThirdPartyNotices.txt"),
            QStringLiteral(":/tavori/resources/LGPL-3.0.txt")};
}

QString MonitorSettingsModel::savedServers() const {
    return QString::number(store_.servers().size()) + QStringLiteral(" 个");
}

bool MonitorSettingsModel::keepScreenAwake() const {
    // An absent key reads as on.
    return defaults_.boolean(keepAwakeKey, true);
}

void MonitorSettingsModel::setKeepScreenAwake(bool on) {
    // The call returns early only when a value is stored and matches. With the key absent, passing
    // true still writes, so the default becomes a stored choice.
    if (defaults_.contains(keepAwakeKey) && keepScreenAwake() == on)
        return;
    // Refused, the switch shows what is stored and the root view's alert says why.
    if (!defaults_.setBool(keepAwakeKey, on)) {
        store_.reportNotKept();
        return;
    }
    emit keepScreenAwakeChanged();
}

void MonitorSettingsModel::showServers() {
    // Repeated calls keep the open sheet instead of making a second one.
    if (serverList_)
        return;
    serverList_ = new ServerListModel(store_, this);
    connect(serverList_, &ServerListModel::passwordWritten, this, &MonitorSettingsModel::passwordWritten);
    // The sheet's own dismissal goes through hideServers, so it is torn down the same way as a
    // close from the view.
    connect(serverList_, &ServerListModel::dismissed, this, &MonitorSettingsModel::hideServers);
    emit showingServersChanged();
}

void MonitorSettingsModel::hideServers() {
    if (!serverList_)
        return;
    // deleteLater defers destruction, since this can run inside the sheet's own dismissed signal.
    // Clearing the pointer now makes showingServers false at once.
    serverList_->deleteLater();
    serverList_ = nullptr;
    emit showingServersChanged();
}

void MonitorSettingsModel::openPlatformLogin() {
    if (platformLogin_)
        return;
    // A fresh screen each time: its services, notice and password start over.
    platformLogin_ = new PlatformLoginModel(store_, network_, this);
    emit platformLoginChanged();
}

void MonitorSettingsModel::closePlatformLogin() {
    if (!platformLogin_)
        return;
    // The pointer is cleared now so platformLogin reads null before deletion; a running sign-in
    // task checks its own guarded pointer.
    platformLogin_->deleteLater();
    platformLogin_ = nullptr;
    emit platformLoginChanged();
}

void MonitorSettingsModel::openLicence() {
    // Read each time the page is shown.
    licenceText_ = licenceText(licenceFiles_);
    // There is no early return when the page is already shown, so reopening reads the files again
    // and notifies again.
    showingLicence_ = true;
    emit showingLicenceChanged();
}

void MonitorSettingsModel::closeLicence() {
    if (!showingLicence_)
        return;
    showingLicence_ = false;
    // The text is released while the page is hidden.
    licenceText_.clear();
    emit showingLicenceChanged();
}

} // namespace tavori
