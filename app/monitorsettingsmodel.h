#pragma once

#include "app/platformloginmodel.h"
#include "app/serverlistmodel.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace tavori {

class MonitorNetwork;
class MonitorStore;
class SettingsStore;

// The settings tab: the server sheet, the platform sign-in screen, the keep-awake setting, the
// version and the licence page.
class MonitorSettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString savedServers READ savedServers NOTIFY savedServersChanged)
    Q_PROPERTY(
        bool keepScreenAwake READ keepScreenAwake WRITE setKeepScreenAwake NOTIFY keepScreenAwakeChanged)
    Q_PROPERTY(bool showingServers READ showingServers NOTIFY showingServersChanged)
    Q_PROPERTY(tavori::ServerListModel* serverList READ serverList NOTIFY showingServersChanged)
    Q_PROPERTY(tavori::PlatformLoginModel* platformLogin READ platformLogin NOTIFY platformLoginChanged)
    Q_PROPERTY(bool showingLicence READ showingLicence NOTIFY showingLicenceChanged)
    Q_PROPERTY(QString licenceText READ licenceText NOTIFY showingLicenceChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    MonitorSettingsModel(MonitorStore& store, MonitorNetwork& network, QObject* parent = nullptr);

    static constexpr const char* versionKey = "version";
    static constexpr const char* buildKey = "build";

    // What the build says about the application: its version and, when one was given, its
    // build number.
    static QVariantMap applicationInfo();
    // The version, " · Build ", the build number; text values only, with fallbacks.
    static QString versionText(const QVariantMap& info);
    // The files that could be read as UTF-8, in order, joined with a blank line.
    static QString licenceText(const QStringList& files);
    static QStringList bundledLicenceFiles();

    // "2 个" for two saved servers.
    QString savedServers() const;
    bool keepScreenAwake() const;
    void setKeepScreenAwake(bool on);
    bool showingServers() const { return serverList_ != nullptr; }
    ServerListModel* serverList() const { return serverList_; }
    PlatformLoginModel* platformLogin() const { return platformLogin_; }
    bool showingLicence() const { return showingLicence_; }
    QString licenceText() const { return licenceText_; }
    QString versionText() const { return versionText(applicationInfo()); }
    void setLicenceFiles(QStringList files) { licenceFiles_ = std::move(files); }

    Q_INVOKABLE void showServers();
    Q_INVOKABLE void hideServers();
    Q_INVOKABLE void openPlatformLogin();
    Q_INVOKABLE void closePlatformLogin();
    Q_INVOKABLE void openLicence();
    Q_INVOKABLE void closeLicence();

signals:
    void savedServersChanged();
    void keepScreenAwakeChanged();
    void showingServersChanged();
    void platformLoginChanged();
    void showingLicenceChanged();
    // The server sheet's editor wrote or removed a password.
    void passwordWritten();

private:
    MonitorStore& store_;
    MonitorNetwork& network_;
    SettingsStore& defaults_;
    QPointer<ServerListModel> serverList_;
    QPointer<PlatformLoginModel> platformLogin_;
    bool showingLicence_ = false;
    QString licenceText_;
    QStringList licenceFiles_ = bundledLicenceFiles();
};

} // namespace tavori
