#pragma once

#include <brindle/network/tcconfiguration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

namespace tavori {

class MonitorNetwork;
class MonitorStore;
class SettingsStore;

// The platform sign-in and NAS binding screen. Every binding field is a setting written at each
// change and left to the remote-access coordinator to interpret; the platform password lives
// only here, for the one sign-in that uses it.
class PlatformLoginModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QString serverID READ serverID WRITE setServerID NOTIFY serverIDChanged)
    Q_PROPERTY(QString apiPort READ apiPort WRITE setApiPort NOTIFY apiPortChanged)
    Q_PROPERTY(QString rtspPort READ rtspPort WRITE setRtspPort NOTIFY rtspPortChanged)
    Q_PROPERTY(QString wanAPI READ wanAPI WRITE setWanAPI NOTIFY wanAPIChanged)
    Q_PROPERTY(QString wanRTSP READ wanRTSP WRITE setWanRTSP NOTIFY wanRTSPChanged)
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(QString selected READ selected NOTIFY selectedChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    // One entry per service read at the last sign-in: id, name, available, checked.
    Q_PROPERTY(QVariantList services READ serviceRows NOTIFY servicesChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    // The NAS choices: "请选择" with the empty value, then each saved server (name, value).
    Q_PROPERTY(QVariantList serverChoices READ serverChoices NOTIFY serverChoicesChanged)
    Q_PROPERTY(int serverIndex READ serverIndex NOTIFY serverIndexChanged)
    Q_PROPERTY(bool canSaveAndConnect READ canSaveAndConnect NOTIFY bindingStateChanged)
    Q_PROPERTY(bool showsSignOut READ showsSignOut NOTIFY bindingStateChanged)

public:
    // A sign-in or sign-out still running when the screen goes away completes (its keychain
    // items are kept or removed) and shows nothing.
    PlatformLoginModel(MonitorStore& store, MonitorNetwork& network, QObject* parent = nullptr);

    // Whether an address text parses at all (no blank, nothing outside the URL grammar).
    static bool parsesAsAddress(const QString& text);
    static bool canSaveAndConnect(const QString& serverID, bool enabled, const QString& selected);
    static bool showsSignOut(const QString& address, const QString& account);

    bool enabled() const;
    void setEnabled(bool on);
    QString serverID() const;
    void setServerID(const QString& value);
    QString apiPort() const;
    void setApiPort(const QString& value);
    QString rtspPort() const;
    void setRtspPort(const QString& value);
    QString wanAPI() const;
    void setWanAPI(const QString& value);
    QString wanRTSP() const;
    void setWanRTSP(const QString& value);
    QString address() const;
    void setAddress(const QString& value);
    QString account() const;
    void setAccount(const QString& value);
    QString selected() const;
    void setSelected(const QString& value);
    QString password() const { return password_; }
    void setPassword(const QString& value);
    const QList<brindle::network::PlatformService>& services() const { return services_; }
    QVariantList serviceRows() const;
    bool busy() const { return busy_; }
    QString notice() const { return notice_; }
    QString status() const;
    QVariantList serverChoices() const;
    int serverIndex() const;
    bool canSaveAndConnect() const;
    bool showsSignOut() const;

    // A service row pressed: an unavailable service cannot be chosen.
    Q_INVOKABLE void choose(const QString& serviceID);
    // The NAS picker's choice by its index in `serverChoices`.
    Q_INVOKABLE void chooseServer(int index);
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void saveAndConnect();

signals:
    void enabledChanged();
    void serverIDChanged();
    void apiPortChanged();
    void rtspPortChanged();
    void wanAPIChanged();
    void wanRTSPChanged();
    void addressChanged();
    void accountChanged();
    void selectedChanged();
    void passwordChanged();
    void servicesChanged();
    void busyChanged();
    void noticeChanged();
    void statusChanged();
    void serverChoicesChanged();
    void serverIndexChanged();
    void bindingStateChanged();
    // After every sign-in and sign-out task, whatever its outcome.
    void signInFinished();
    void signOutFinished();

private:
    // What a write of a setting did to what the screen shows.
    enum class Written { unchanged, changed, refused };

    QString text(const QString& key, const QString& absent = {}) const;
    // Writes the key when the text differs from what it reads as, or the key is absent. A write
    // the disk refused leaves the stored text and says so in the notice; its field must read the
    // setting again.
    Written writeText(const QString& key, const QString& value, const QString& absent = {});
    Written writeText(const QString& key, const QString& value, void (PlatformLoginModel::*changed)(),
                      const QString& absent = {});
    Written writeEnabled(bool on);
    Written writeSelected(const QString& value);
    // The notice while a setting could not be kept, until a later write lands.
    void showNotKept();
    void settingKept();
    void setBusy(bool on);
    void setNotice(const QString& notice);
    void setServices(QList<brindle::network::PlatformService> services);

    MonitorStore& store_;
    MonitorNetwork& network_;
    SettingsStore& defaults_;
    QString password_;
    QList<brindle::network::PlatformService> services_;
    bool busy_ = false;
    QString notice_ = QStringLiteral("请人工登录平台，读取账号授权的服务。");
    // The notice that the not-kept text took the place of.
    std::optional<QString> replacedNotice_;
};

} // namespace tavori
