#include "app/rootviewmodel.h"

#include "app/monitorcoordinator.h"
#include "app/monitorscreenmodel.h"

#include "core/monitornetwork.h"
#include "core/monitorstore.h"
#include "platform/idletimer.h"
#include "platform/strictjson.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace tavori {

RootViewModel::RootViewModel(MonitorStore& store, MonitorCoordinator& coordinator, MonitorNetwork& network,
                             IdleTimer& idleTimer, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), store_(store), coordinator_(coordinator), network_(network), idleTimer_(idleTimer),
      clock_(std::move(clock)), defaults_(SettingsStore::standard()),
      monitor_(new MonitorScreenModel(store, coordinator, network, clock_, this)),
      windows_(new WindowScenePhase(this)), sources_(new SourceManagementModel(store, this)),
      settings_(new MonitorSettingsModel(store, network, this)) {
    scenePhase_ = windows_->phase();
    connect(windows_, &WindowScenePhase::phaseChanged, this, [this](ScenePhase phase) {
        if (followsApplication_)
            setScenePhase(phase);
    });
    monitor_->setScenePhase(scenePhase_);
    connect(&store_, &MonitorStore::errorMessageChanged, this, &RootViewModel::errorMessageChanged);
    // The store's published fields. Whether a sync runs is not one: a reconfiguration restarts
    // failed players, which would then never stay failed for longer than one sync interval.
    connect(&store_, &MonitorStore::camerasChanged, this, &RootViewModel::storeChanged);
    connect(&store_, &MonitorStore::serversChanged, this, &RootViewModel::storeChanged);
    connect(&store_, &MonitorStore::errorMessageChanged, this, &RootViewModel::storeChanged);
    connect(&store_, &MonitorStore::catalogStatusChanged, this, &RootViewModel::storeChanged);
    connect(&store_, &MonitorStore::catalogSyncRequested, this, &RootViewModel::bringCatalogRoundForward);
    connect(&network_, &MonitorNetwork::revisionChanged, this, &RootViewModel::reapplyConfiguration);
    connect(monitor_, &MonitorScreenModel::isFullscreenChanged, this, &RootViewModel::wallFullscreenChanged);
    // The settings tab edits the same setting; the activity rule follows at once.
    connect(settings_, &MonitorSettingsModel::keepScreenAwakeChanged, this, [this] {
        emit keepScreenAwakeChanged();
        updateActivity();
    });
    // A password saved from the settings tab's server sheet counts for the wall's login hint
    // as one saved from the wall's own.
    connect(settings_, &MonitorSettingsModel::passwordWritten, monitor_,
            &MonitorScreenModel::passwordWritten);
}

RootViewModel::~RootViewModel() {
    catalogToken_.cancel();
}

void RootViewModel::setTab(int tab) {
    if (tab_ == tab)
        return;
    tab_ = tab;
    emit tabChanged();
    monitor_->setShown(tab_ == 0);
    updateActivity();
}

void RootViewModel::setScenePhase(ScenePhase phase) {
    if (scenePhase_ == phase)
        return;
    scenePhase_ = phase;
    emit scenePhaseChanged();
    monitor_->setScenePhase(phase);
    updateActivity();
    restartCatalogLoop();
}

void RootViewModel::followApplicationState(bool follow) {
    followsApplication_ = follow;
    if (follow)
        setScenePhase(windows_->phase());
}

bool RootViewModel::keepScreenAwake() const {
    return settings_->keepScreenAwake();
}

void RootViewModel::setKeepScreenAwake(bool on) {
    settings_->setKeepScreenAwake(on);
}

QString RootViewModel::errorMessage() const {
    return store_.errorMessageText();
}

bool RootViewModel::showingAlert() const {
    return store_.errorMessage().has_value();
}

bool RootViewModel::wallFullscreen() const {
    return monitor_->isFullscreen();
}

void RootViewModel::dismissAlert() {
    store_.clearErrorMessage();
}

bool RootViewModel::rewriteSeededPort(SettingsStore& defaults) {
    const auto bound = defaults.string(QStringLiteral("network.serverID"));
    if (!bound || *bound != json::uuidText(MonitorStore::defaultServerID()))
        return true;
    const auto port = defaults.string(QStringLiteral("network.apiPort"));
    if (port && *port == QLatin1String("1984"))
        return defaults.setString(QStringLiteral("network.apiPort"), QStringLiteral("1987"));
    return true;
}

void RootViewModel::appear() {
    // The next appearance tries again.
    if (!rewriteSeededPort(defaults_))
        store_.reportNotKept();
    network_.setStore(&store_);
    monitor_->setShown(tab_ == 0);
    updateActivity();
    if (!catalogLoopStarted_) {
        catalogLoopStarted_ = true;
        restartCatalogLoop();
    }
}

void RootViewModel::updateActivity() {
    const bool foreground = scenePhase_ != ScenePhase::background;
    network_.setForeground(foreground);
    coordinator_.setActive(foreground);
    idleTimer_.setDisabled(tab_ == 0 && scenePhase_ == ScenePhase::active && keepScreenAwake());
    if (!coordinator_.isActive())
        coordinator_.stopAll();
}

void RootViewModel::restartCatalogLoop() {
    catalogToken_.cancel();
    catalogToken_ = CancelToken();
    if (!catalogLoopStarted_ || scenePhase_ != ScenePhase::active)
        return;
    [](QPointer<RootViewModel> self, CancelToken token, std::shared_ptr<Clock> clock) -> QCoro::Task<void> {
        while (self && !token.isCancelled()) {
            try {
                co_await self->store_.syncCatalog(token);
            } catch (...) {
                // The store reports its own failures; a cancelled sync ends the loop below.
            }
            if (!self || token.isCancelled())
                co_return;
            try {
                co_await clock->sleep(catalogInterval, token);
            } catch (...) {
                // Cancelled, maybe from inside this object's destructor: touch nothing of it.
                co_return;
            }
        }
    }(this, catalogToken_, clock_);
}

void RootViewModel::bringCatalogRoundForward() {
    if (!catalogLoopStarted_ || scenePhase_ != ScenePhase::active)
        return;
    [](QPointer<RootViewModel> self, CancelToken token) -> QCoro::Task<void> {
        // A sync under way read the servers before the save: this round follows it.
        while (self && !token.isCancelled() && self->store_.syncing())
            co_await qCoro(&self->store_, &MonitorStore::syncingChanged);
        if (!self || token.isCancelled())
            co_return;
        try {
            co_await self->store_.syncCatalog(token);
        } catch (...) {
            // The store reports its own failures.
        }
    }(this, catalogToken_);
}

void RootViewModel::storeChanged() {
    // Posted, so the player configuration follows the store's new values a turn later.
    QMetaObject::invokeMethod(this, &RootViewModel::reapplyConfiguration, Qt::QueuedConnection);
}

void RootViewModel::reapplyConfiguration() {
    coordinator_.setConfigurationRevision(coordinator_.configurationRevision() + 1);
    coordinator_.refreshConfiguration(store_);
}

} // namespace tavori
