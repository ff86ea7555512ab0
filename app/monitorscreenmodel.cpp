#include "monitorscreenmodel.h"

#include "monitorcoordinator.h"
#include "serverlistmodel.h"
#include "singlecameramodel.h"

#include "cameraplayback.h"
#include "loginrequirement.h"
#include "monitornetwork.h"
#include "monitorpresentation.h"
#include "monitorstore.h"
#include "singlecameraorientation.h"
#include "strictjson.h"
#include "walllayout.h"

#include <QVariantMap>

namespace tavori {

namespace {

QString idText(const QUuid& id) {
    return json::uuidText(id);
}

std::optional<QUuid> parseID(const QString& text) {
    const QUuid id = QUuid::fromString(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

} // namespace

MonitorScreenModel::MonitorScreenModel(MonitorStore& store, MonitorCoordinator& coordinator,
                                       MonitorNetwork& network, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), store_(store), coordinator_(coordinator), network_(network), clock_(std::move(clock)),
      presentation_(new MonitorPresentation(clock_, this)), login_(new LoginRequirement(&store, this)),
      group_(WallLayout::allGroups) {
    connect(&store_, &MonitorStore::camerasChanged, this, &MonitorScreenModel::storeCamerasChanged);
    connect(&store_, &MonitorStore::errorMessageChanged, this, &MonitorScreenModel::refresh);
    connect(login_, &LoginRequirement::needsLoginChanged, this, [this] {
        emit needsLoginChanged();
        refresh();
    });
    connect(&coordinator_, &MonitorCoordinator::changed, this, &MonitorScreenModel::refresh);
    connect(&coordinator_, &MonitorCoordinator::playersChanged, this, &MonitorScreenModel::refresh);
    connect(&coordinator_, &MonitorCoordinator::isActiveChanged, this, &MonitorScreenModel::refresh);
    connect(&coordinator_, &MonitorCoordinator::configurationRevisionChanged, this,
            &MonitorScreenModel::refresh);
    connect(&network_, &MonitorNetwork::statusChanged, this, &MonitorScreenModel::networkChanged);
    connect(presentation_, &MonitorPresentation::isFullscreenChanged, this, [this] {
        // Entering wall full screen always returns to the grid.
        if (presentation_->isFullscreen())
            setFocusedID(std::nullopt);
        emit isFullscreenChanged();
    });
    refresh();
}

MonitorScreenModel::~MonitorScreenModel() = default;

QStringList MonitorScreenModel::groups() const {
    return WallLayout::groups(store_.cameras());
}

QList<CameraSource> MonitorScreenModel::filtered() const {
    return WallLayout::filtered(store_.cameras(), group_);
}

QList<CameraSource> MonitorScreenModel::visible() const {
    return WallLayout::visible(filtered(), page_);
}

int MonitorScreenModel::pageCount() const {
    return WallLayout::pageCount(int(filtered().size()));
}

QString MonitorScreenModel::pagerText() const {
    return WallLayout::pagerText(page_, pageCount());
}

bool MonitorScreenModel::canGoPrevious() const {
    return WallLayout::canGoPrevious(page_);
}

bool MonitorScreenModel::canGoNext() const {
    return WallLayout::canGoNext(page_, pageCount());
}

int MonitorScreenModel::focusedIndex() const {
    if (!focusedID_)
        return -1;
    const QList<CameraSource> shown = visible();
    for (int i = 0; i < shown.size(); ++i)
        if (shown[i].id == *focusedID_)
            return i;
    return -1;
}

QString MonitorScreenModel::summary() const {
    return WallLayout::summary(int(visible().size()), coordinator_.playingCount());
}

void MonitorScreenModel::setQualityIndex(int index) {
    const StreamQuality quality = index == 1 ? StreamQuality::high : StreamQuality::fluid;
    if (quality_ == quality)
        return;
    quality_ = quality;
    emit qualityChanged();
    refresh();
}

bool MonitorScreenModel::needsLogin() const {
    return login_->needsLogin();
}

bool MonitorScreenModel::isFullscreen() const {
    return presentation_->isFullscreen();
}

QString MonitorScreenModel::networkStatus() const {
    return network_.status();
}

bool MonitorScreenModel::networkEnabled() const {
    return network_.isEnabled();
}

QString MonitorScreenModel::requestID() const {
    return WallLayout::requestID(coordinator_.isActive(), coordinator_.configurationRevision(), quality_,
                                 visible());
}

std::optional<QUuid> MonitorScreenModel::fullscreenCameraID() const {
    if (!single_)
        return std::nullopt;
    return single_->cameraUuid();
}

CameraPlayback* MonitorScreenModel::playerFor(const QUuid& id) const {
    return coordinator_.player(id);
}

void MonitorScreenModel::setScenePhase(ScenePhase phase) {
    scenePhase_ = phase;
    if (single_)
        single_->setScenePhase(phase);
    refresh();
}

void MonitorScreenModel::setShown(bool shown) {
    if (monitorVisible_ == shown)
        return;
    monitorVisible_ = shown;
    if (!shown)
        presentation_->leave();
    // The request task starts whenever the wall comes on screen.
    requestID_.clear();
    refresh();
}

void MonitorScreenModel::setGroup(const QString& group) {
    if (group_ == group)
        return;
    group_ = group;
    emit groupChanged();
    emit pageChanged();
    setPage(0);
    setFocusedID(std::nullopt);
    refresh();
}

void MonitorScreenModel::setPage(int page) {
    if (page_ == page)
        return;
    page_ = page;
    emit pageChanged();
    refresh();
}

void MonitorScreenModel::setFocusedID(std::optional<QUuid> id) {
    if (focusedID_ == id)
        return;
    focusedID_ = id;
    refresh();
}

void MonitorScreenModel::storeCamerasChanged() {
    emit camerasChanged();
    const QList<CameraSource> shown = visible();
    if (focusedID_ &&
        std::none_of(shown.begin(), shown.end(), [&](const CameraSource& c) { return c.id == *focusedID_; }))
        setFocusedID(std::nullopt);
    if (const auto singleID = fullscreenCameraID()) {
        const auto& cameras = store_.cameras();
        if (std::none_of(cameras.begin(), cameras.end(),
                         [&](const CameraSource& c) { return c.id == *singleID && c.enabled; }))
            closeSingle();
    }
    emit pageChanged();
    setPage(std::min(WallLayout::lastPage(pageCount()), page_));
    refresh();
}

void MonitorScreenModel::refresh() {
    const QList<CameraSource> shown = visible();
    const auto singleID = fullscreenCameraID();
    QVariantList cells;
    for (const CameraSource& camera : shown) {
        QVariantMap cell;
        cell[QStringLiteral("id")] = idText(camera.id);
        cell[QStringLiteral("title")] = camera.title;
        cell[QStringLiteral("player")] = QVariant::fromValue<QObject*>(playerFor(camera.id));
        cell[QStringLiteral("single")] = singleID == camera.id;
        cell[QStringLiteral("focused")] = focusedID_ == camera.id;
        cells.append(cell);
    }
    if (cells != cells_) {
        cells_ = cells;
        emit cellsChanged();
    }
    const QString summary = this->summary();
    if (summary != summary_) {
        summary_ = summary;
        emit summaryChanged();
    }

    // The player request: configure once for every new identity while the wall is shown.
    const QString request = requestID();
    if (monitorVisible_ && request != requestID_) {
        requestID_ = request;
        emit requestIDChanged();
        const quint64 generation = ++requestGeneration_;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation != requestGeneration_ || !monitorVisible_)
                    return;
                coordinator_.configure(visible(), store_, quality_);
            },
            Qt::QueuedConnection);
    }

    const bool allowed = monitorVisible_ && coordinator_.isActive() && scenePhase_ == ScenePhase::active &&
                         !showingServers() && !showingGroups_ && !single_ && !shown.isEmpty() &&
                         !login_->needsLogin() && !store_.errorMessage().has_value();
    if (allowed != idleAllowed_ || (monitorVisible_ && allowed && !idleTimer_.isActive())) {
        idleAllowed_ = allowed;
        emit idleAllowedChanged();
        runIdleTask();
    }
}

void MonitorScreenModel::runIdleTask() {
    idleTimer_.stop();
    presentation_->leave();
    if (!idleAllowed_)
        return;
    idleTimer_.start(*clock_, idleTick, [this] { idleTickFired(); });
}

void MonitorScreenModel::idleTickFired() {
    if (presentation_->idleExpired())
        presentation_->setFullscreen(true);
}

void MonitorScreenModel::chooseGroup(const QString& group) {
    showingGroups_ = false;
    emit showingGroupsChanged();
    setGroup(group);
    refresh();
}

void MonitorScreenModel::toggleFocus(const QString& cameraID) {
    const auto id = parseID(cameraID);
    setFocusedID(focusedID_ == id ? std::nullopt : id);
}

void MonitorScreenModel::resetLayout() {
    setFocusedID(std::nullopt);
}

void MonitorScreenModel::previousPage() {
    setPage(std::max(page_ - 1, 0));
    setFocusedID(std::nullopt);
}

void MonitorScreenModel::nextPage() {
    setPage(std::min(page_ + 1, WallLayout::lastPage(pageCount())));
    setFocusedID(std::nullopt);
}

void MonitorScreenModel::enterFullscreen() {
    presentation_->setFullscreen(true);
}

void MonitorScreenModel::exitFullscreen() {
    presentation_->leave();
}

void MonitorScreenModel::openSingle(const QString& cameraID) {
    const auto id = parseID(cameraID);
    if (!id || single_)
        return;
    single_ = new SingleCameraModel(store_, coordinator_, *id, quality_, this);
    single_->setScenePhase(scenePhase_);
    connect(single_, &SingleCameraModel::closeRequested, this, &MonitorScreenModel::closeSingle);
    emit singleChanged();
    refresh();
    single_->appear();
}

void MonitorScreenModel::closeSingle() {
    if (!single_)
        return;
    single_->deleteLater();
    single_ = nullptr;
    emit singleChanged();
    singleDismissed();
    refresh();
}

void MonitorScreenModel::singleDismissed() {
    SingleCameraOrientation::shared().restore();
    presentation_->leave();
}

void MonitorScreenModel::toggleStream(const QString& cameraID) {
    const auto id = parseID(cameraID);
    if (!id)
        return;
    CameraPlayback* player = playerFor(*id);
    coordinator_.setStreaming(!(player && player->isStreamEnabled()), *id);
}

void MonitorScreenModel::toggleMute(const QString& cameraID) {
    const auto id = parseID(cameraID);
    if (!id)
        return;
    if (CameraPlayback* player = playerFor(*id))
        player->setMuted(!player->isMuted());
}

void MonitorScreenModel::reconnectAll() {
    coordinator_.reconnectAll();
}

void MonitorScreenModel::showServers() {
    if (serverList_)
        return;
    serverList_ = new ServerListModel(store_, this);
    connect(serverList_, &ServerListModel::passwordWritten, this, &MonitorScreenModel::passwordWritten);
    connect(serverList_, &ServerListModel::dismissed, this, &MonitorScreenModel::hideServers);
    emit showingServersChanged();
    refresh();
}

void MonitorScreenModel::passwordWritten() {
    login_->recompute();
}

void MonitorScreenModel::hideServers() {
    if (!serverList_)
        return;
    serverList_->deleteLater();
    serverList_ = nullptr;
    emit showingServersChanged();
    refresh();
}

void MonitorScreenModel::showGroups() {
    if (showingGroups_)
        return;
    showingGroups_ = true;
    emit showingGroupsChanged();
    refresh();
}

void MonitorScreenModel::hideGroups() {
    if (!showingGroups_)
        return;
    showingGroups_ = false;
    emit showingGroupsChanged();
    refresh();
}

void MonitorScreenModel::touch(bool touching) {
    presentation_->touch(touching);
}

bool MonitorScreenModel::isLandscape(double width, double height) const {
    return WallLayout::isLandscape(width, height);
}

int MonitorScreenModel::columns(double width, double height) const {
    return WallLayout::columns(WallLayout::isLandscape(width, height), visibleCount());
}

QVariantList MonitorScreenModel::gridRows(double width, double height) const {
    QVariantList rows;
    for (const QList<int>& row : WallLayout::gridRows(visibleCount(), columns(width, height))) {
        QVariantList cells;
        for (int index : row)
            cells.append(index);
        rows.append(QVariant(cells));
    }
    return rows;
}

double MonitorScreenModel::spacing() const {
    return WallLayout::spacing(isFullscreen(), focusLayout());
}

double MonitorScreenModel::stripExtent(double width, double height) const {
    return WallLayout::stripExtent(WallLayout::isLandscape(width, height), width, height);
}

QVariantMap MonitorScreenModel::margins(double width) const {
    const WallLayout::Margins m = WallLayout::margins(isFullscreen(), width);
    return {{QStringLiteral("left"), m.left},
            {QStringLiteral("top"), m.top},
            {QStringLiteral("right"), m.right},
            {QStringLiteral("bottom"), m.bottom}};
}

} // namespace tavori
