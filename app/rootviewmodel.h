#pragma once

#include "app/monitorscreenmodel.h"
#include "app/monitorsettingsmodel.h"
#include "app/sourcemanagementmodel.h"

#include "app/scenephase.h"

#include "platform/canceltoken.h"
#include "platform/clock.h"
#include "platform/settingsstore.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace tavori {

class IdleTimer;
class MonitorCoordinator;
class MonitorNetwork;
class MonitorStore;

// The window's content: the three tabs, the configuration alert and the activity rule that
// decides foreground, player activity and the keep-awake switch; the catalog loop while active.
class RootViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(tavori::ScenePhase scenePhase READ scenePhase NOTIFY scenePhaseChanged)
    Q_PROPERTY(
        bool keepScreenAwake READ keepScreenAwake WRITE setKeepScreenAwake NOTIFY keepScreenAwakeChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool showingAlert READ showingAlert NOTIFY errorMessageChanged)
    Q_PROPERTY(tavori::MonitorScreenModel* monitor READ monitor CONSTANT)
    Q_PROPERTY(tavori::SourceManagementModel* sources READ sources CONSTANT)
    Q_PROPERTY(tavori::MonitorSettingsModel* settings READ settings CONSTANT)
    Q_PROPERTY(bool wallFullscreen READ wallFullscreen NOTIFY wallFullscreenChanged)

public:
    RootViewModel(MonitorStore& store, MonitorCoordinator& coordinator, MonitorNetwork& network,
                  IdleTimer& idleTimer, std::shared_ptr<Clock> clock = Clock::system(),
                  QObject* parent = nullptr);
    ~RootViewModel() override;

    static constexpr double catalogInterval = 15;

    int tab() const { return tab_; }
    void setTab(int tab);
    ScenePhase scenePhase() const { return scenePhase_; }
    // Follows the application's windows unless a caller sets the phase itself.
    void setScenePhase(ScenePhase phase);
    void followApplicationState(bool follow);
    bool keepScreenAwake() const;
    void setKeepScreenAwake(bool on);
    QString errorMessage() const;
    bool showingAlert() const;
    MonitorScreenModel* monitor() const { return monitor_; }
    SourceManagementModel* sources() const { return sources_; }
    MonitorSettingsModel* settings() const { return settings_; }
    bool wallFullscreen() const;

    // Each time the view is shown: the port rewrite, the hand-over to remote access and the
    // activity rule.
    Q_INVOKABLE void appear();
    // "知道了", or any other dismissal of the alert.
    Q_INVOKABLE void dismissAlert();
    void updateActivity();

    // Rewrites the bound seeded server's remote API port from 1984 to 1987; false when the
    // rewrite did not reach the disk.
    static bool rewriteSeededPort(SettingsStore& defaults);

signals:
    void tabChanged();
    void scenePhaseChanged();
    void keepScreenAwakeChanged();
    void errorMessageChanged();
    void wallFullscreenChanged();

private:
    void restartCatalogLoop();
    // A round out of turn, after the sync under way if there is one.
    void bringCatalogRoundForward();
    void storeChanged();
    void reapplyConfiguration();

    MonitorStore& store_;
    MonitorCoordinator& coordinator_;
    MonitorNetwork& network_;
    IdleTimer& idleTimer_;
    std::shared_ptr<Clock> clock_;
    SettingsStore defaults_;
    MonitorScreenModel* monitor_;
    WindowScenePhase* windows_;
    SourceManagementModel* sources_;
    MonitorSettingsModel* settings_;
    int tab_ = 0;
    ScenePhase scenePhase_ = ScenePhase::active;
    bool followsApplication_ = true;
    CancelToken catalogToken_;
    bool catalogLoopStarted_ = false;
};

} // namespace tavori
