/*
 * Holds the camera wall's state for the QML view and turns each change into the wall's cells,
 * layout and player requests. Setters and the signals of the store, coordinator, login and network
 * all end in refresh. refresh rebuilds the cell list, recounts focus and summary, and schedules
 * one coordinator configure per new request identity. It also restarts the idle timer that puts
 * the wall into full screen. The library is filtered by group into filtered_ and cut to a page in
 * visible_, which every other step reads; the single-camera and server sheets exist only while
 * shown.
 */
#include "app/monitorscreenmodel.h"

#include "app/monitorcoordinator.h"
#include "app/serverlistmodel.h"
#include "app/singlecameramodel.h"

#include "core/loginrequirement.h"
#include "core/monitornetwork.h"
#include "core/monitorpresentation.h"
#include "core/monitorstore.h"
#include "playback/cameraplayback.h"
#include "views/singlecameraorientation.h"

namespace tavori {

namespace {

std::optional<QUuid> parseID(const QString& text) {
    // Text that QUuid cannot parse comes back null, so it gives no id.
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
      group_(WallLayout::allGroups), cells_(new WallCellModel(this)),
      focusedCells_(new WallCellFilter(true, cells_, this)),
      stripCells_(new WallCellFilter(false, cells_, this)), layoutFullscreen_(presentation_->isFullscreen()) {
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
        layoutFullscreen_ = presentation_->isFullscreen();
        updateLayout();
    });
    // The constructor's refresh finds the wall hidden, so it sends no player request yet.
    groups_ = WallLayout::groups(store_.cameras());
    filter();
    refresh();
}

MonitorScreenModel::~MonitorScreenModel() = default;

void MonitorScreenModel::filter() {
    filtered_ = WallLayout::filtered(store_.cameras(), group_);
    visible_ = WallLayout::visible(filtered_, page_);
}

int MonitorScreenModel::pageCount() const {
    return WallLayout::pageCount(int(filtered_.size()));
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

QString MonitorScreenModel::summary() const {
    return WallLayout::summary(int(visible_.size()), coordinator_.playingCount());
}

void MonitorScreenModel::setQualityIndex(int index) {
    // Only index 1 picks high; any other index, e.g. 0 or 2, gives fluid. refresh then sees a new
    // request identity, since the identity contains the quality.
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
    // This is the identity of what the players should serve; refresh configures the coordinator
    // only when it differs from the last one sent.
    return WallLayout::requestID(coordinator_.isActive(), coordinator_.configurationRevision(), quality_,
                                 visible_);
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
    // The idle rule in refresh needs the active phase, so it is checked again after the change.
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
    filter();
    emit groupChanged();
    // This is sent even when the page stays 0, since the page count and pager text follow the new
    // filter.
    emit pageChanged();
    setPage(0);
    setFocusedID(std::nullopt);
    refresh();
}

void MonitorScreenModel::setPage(int page) {
    if (page_ == page)
        return;
    // The page is not clamped here: previousPage, nextPage and storeCamerasChanged clamp it before
    // the call.
    page_ = page;
    visible_ = WallLayout::visible(filtered_, page_);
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
    filter();
    if (QStringList groups = WallLayout::groups(store_.cameras()); groups != groups_) {
        groups_ = std::move(groups);
        emit camerasChanged();
    }
    const QList<CameraSource>& shown = visible_;
    // Focus is dropped when the focused camera is no longer among the visible ones, e.g. after it
    // was removed or moved to another group.
    if (focusedID_ &&
        std::none_of(shown.begin(), shown.end(), [&](const CameraSource& c) { return c.id == *focusedID_; }))
        setFocusedID(std::nullopt);
    // The single-camera screen closes when its camera has left the library or was disabled.
    if (const auto singleID = fullscreenCameraID()) {
        const auto& cameras = store_.cameras();
        if (std::none_of(cameras.begin(), cameras.end(),
                         [&](const CameraSource& c) { return c.id == *singleID && c.enabled; }))
            closeSingle();
    }
    emit pageChanged();
    // A library that shrank can leave the page past the end; it then falls back to the last page,
    // e.g. from the third page when only one page remains.
    setPage(std::min(WallLayout::lastPage(pageCount()), page_));
    refresh();
}

void MonitorScreenModel::refresh() {
    const QList<CameraSource>& shown = visible_;
    const auto singleID = fullscreenCameraID();
    QList<WallCell> cells;
    int focusedIndex = -1;
    for (const CameraSource& camera : shown) {
        const bool focused = focusedID_ == camera.id;
        if (focused)
            focusedIndex = int(cells.size());
        cells.append({camera.id, camera.title, playerFor(camera.id), focused, singleID == camera.id});
    }
    // The count is taken before and after setCells, so visibleCountChanged goes out only on a real
    // change.
    const int count = visibleCount();
    cells_->setCells(cells);
    if (visibleCount() != count)
        emit visibleCountChanged();
    if (focusedIndex != focusedIndex_) {
        focusedIndex_ = focusedIndex;
        emit focusedIndexChanged();
    }
    updateLayout();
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
        // Each refresh raises the generation. The queued call runs one event-loop turn later, and
        // only for the newest generation while the wall is still shown, so several refreshes in
        // one turn configure once, with the visible_ of that moment.
        const quint64 generation = ++requestGeneration_;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation != requestGeneration_ || !monitorVisible_)
                    return;
                coordinator_.configure(visible_, store_, quality_);
            },
            Qt::QueuedConnection);
    }

    // Full screen after idling is allowed only on the visible, active wall with cameras, and only
    // when no sheet, picker, single screen, login hint or store error is open.
    const bool allowed = monitorVisible_ && coordinator_.isActive() && scenePhase_ == ScenePhase::active &&
                         !showingServers() && !showingGroups_ && !single_ && !shown.isEmpty() &&
                         !login_->needsLogin() && !store_.errorMessage().has_value();
    // The idle task also restarts when nothing changed but the rule still allows idling and the
    // timer is not running.
    if (allowed != idleAllowed_ || (monitorVisible_ && allowed && !idleTimer_.isActive())) {
        idleAllowed_ = allowed;
        emit idleAllowedChanged();
        runIdleTask();
    }
}

void MonitorScreenModel::runIdleTask() {
    // Every restart leaves wall full screen before deciding, so the wall never stays in full
    // screen once idling is disallowed.
    idleTimer_.stop();
    presentation_->leave();
    if (!idleAllowed_)
        return;
    // The timer ticks every idleTick (0.5 on the clock); each tick asks the presentation whether
    // the idle time has run out.
    idleTimer_.start(*clock_, idleTick, [this] { idleTickFired(); });
}

void MonitorScreenModel::idleTickFired() {
    // Going full screen also clears the focus through the isFullscreenChanged handler.
    if (presentation_->idleExpired())
        presentation_->setFullscreen(true);
}

void MonitorScreenModel::chooseGroup(const QString& group) {
    showingGroups_ = false;
    emit showingGroupsChanged();
    setGroup(group);
    // setGroup returns early for the group already chosen, so this refresh still rechecks the idle
    // rule now that the picker is closed.
    refresh();
}

void MonitorScreenModel::toggleFocus(const QString& cameraID) {
    const auto id = parseID(cameraID);
    // Toggling the focused camera clears the focus. Text that does not parse gives no id, so it
    // clears any focus and otherwise does nothing.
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
    // Only one single screen is open at a time. It gets the scene phase before it appears, and
    // refresh runs first so idling stops while it is open.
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
    // Closing restores the single screen's orientation and leaves wall full screen.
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
    // A camera without a player counts as off, so the first toggle asks for the stream; the
    // coordinator keeps that request for a player made later.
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
    // Only one server sheet exists at a time; a second call while it is shown does nothing.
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

void MonitorScreenModel::setWallSize(const QSizeF& size) {
    if (wallSize_ == size)
        return;
    wallSize_ = size;
    emit wallSizeChanged();
    updateLayout();
}

void MonitorScreenModel::updateLayout() {
    const double width = wallSize_.width();
    const double height = wallSize_.height();
    Layout layout;
    layout.landscape = WallLayout::isLandscape(width, height);
    const QList<QList<int>> rows =
        WallLayout::gridRows(visibleCount(), WallLayout::columns(layout.landscape, visibleCount()));
    layout.gridRows = int(rows.size());
    // Columns come from the first row; with no rows, both counts are 0.
    layout.gridColumns = rows.isEmpty() ? 0 : int(rows.first().size());
    layout.spacing = WallLayout::spacing(layoutFullscreen_, focusLayout());
    layout.stripExtent = WallLayout::stripExtent(layout.landscape, width, height);
    layout.margins = WallLayout::margins(layoutFullscreen_, width);
    // layoutChanged goes out only when some field differs, since every layout property is read
    // from layout_.
    if (layout == layout_)
        return;
    layout_ = layout;
    emit layoutChanged();
}

QVariantMap MonitorScreenModel::margins() const {
    const WallLayout::Margins& m = layout_.margins;
    return {{QStringLiteral("left"), m.left},
            {QStringLiteral("top"), m.top},
            {QStringLiteral("right"), m.right},
            {QStringLiteral("bottom"), m.bottom}};
}

} // namespace tavori
