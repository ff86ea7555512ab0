/*
 * Keeps the video-source tab's state on top of the store. The rows are rebuilt from the store's
 * cameras at construction and again on each camerasChanged. The open editor, the camera waiting
 * for delete confirmation and the failure text are each held as at most one value, and each change
 * is announced by its own signal. Sync, refresh and delete run as coroutines that are started and
 * never awaited; refresh and delete hold the model through a QPointer, so a model destroyed during
 * the await is not touched afterwards.
 */
#include "app/sourcemanagementmodel.h"

#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "platform/strictjson.h"

#include <qcoro/qcorotask.h>

namespace tavori {

namespace {

// Keeps the store's order and keys each row by camera id, so the row model can match the old rows
// with the new ones.
QList<SourceRow> rowsOf(const QList<CameraSource>& cameras) {
    QList<SourceRow> rows;
    rows.reserve(cameras.size());
    for (const CameraSource& camera : cameras)
        rows.append({camera.id, camera.title, SourceManagementModel::detailLine(camera)});
    return rows;
}

} // namespace

// Lists only the roles whose text differs; a row with the same title and detail yields an empty
// list.
QList<int> SourceRow::changedRoles(const SourceRow& from, const SourceRow& to) {
    QList<int> roles;
    if (from.title != to.title)
        roles.append(SourceRowModel::TitleRole);
    if (from.detail != to.detail)
        roles.append(SourceRowModel::DetailRole);
    return roles;
}

QVariant SourceRowModel::data(const QModelIndex& index, int role) const {
    // Rejects an invalid index or a child index before rows_ is indexed.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SourceRow& row = rows_[index.row()];
    switch (role) {
    case CameraIDRole:
        return json::uuidText(row.key);
    case NameRole:
        // Built the same way as rowName, so QML and callers of rowName agree on a row's object
        // name.
        return QStringLiteral("source.row.") + json::uuidText(row.key);
    case TitleRole:
        return row.title;
    case DetailRole:
        return row.detail;
    default:
        return {};
    }
}

QHash<int, QByteArray> SourceRowModel::roleNames() const {
    return {{CameraIDRole, "cameraID"}, {NameRole, "name"}, {TitleRole, "title"}, {DetailRole, "detail"}};
}

SourceManagementModel::SourceManagementModel(MonitorStore& store, QObject* parent)
    : QObject(parent), store_(store), rows_(new SourceRowModel(this)) {
    rows_->setRows(rowsOf(store_.cameras()));
    connect(&store_, &MonitorStore::catalogStatusChanged, this, &SourceManagementModel::catalogStatusChanged);
    connect(&store_, &MonitorStore::camerasChanged, this, &SourceManagementModel::camerasChanged);
}

void SourceManagementModel::camerasChanged() {
    // Read before setRows, so a library that changes in size signals countChanged (which header
    // also uses); five cameras renamed as five cameras signal nothing here.
    const int before = count();
    rows_->setRows(rowsOf(store_.cameras()));
    if (count() != before)
        emit countChanged();
}

QString SourceManagementModel::catalogStatus() const {
    return store_.catalogStatus();
}

QString SourceManagementModel::detailLine(const CameraSource& camera) {
    // For example, an empty group on a disabled camera gives "未分组 · 已停用".
    QString line = camera.group.isEmpty() ? QStringLiteral("未分组") : camera.group;
    if (!camera.enabled)
        line += QStringLiteral(" · 已停用");
    return line;
}

QString SourceManagementModel::rowName(const CameraSource& camera) {
    return QStringLiteral("source.row.") + json::uuidText(camera.id);
}

QString SourceManagementModel::headerText(qsizetype count) {
    return QStringLiteral("摄像头 · ") + QString::number(count);
}

// Gets a fresh id, starts enabled as go2rtc, and keeps the default serverID when no server is
// saved.
CameraSource SourceManagementModel::newCamera(const QList<MonitorServer>& servers) {
    CameraSource camera;
    camera.id = QUuid::createUuid();
    camera.enabled = true;
    camera.kind = SourceKind::go2rtc;
    if (!servers.isEmpty())
        camera.serverID = servers.first().id;
    return camera;
}

QString SourceManagementModel::header() const {
    return headerText(count());
}

void SourceManagementModel::syncNow() {
    // The store refuses a second sync while one runs; this one then returns at once.
    [](MonitorStore& store) -> QCoro::Task<void> { co_await store.syncCatalog(); }(store_);
}

void SourceManagementModel::refresh() {
    // Counts overlapping refreshes: two calls take the count from 0 to 2 but signal only on 0→1
    // and again when it returns to 0.
    ++refreshing_;
    if (refreshing_ == 1)
        emit refreshingChanged();
    [](QPointer<SourceManagementModel> self, MonitorStore& store) -> QCoro::Task<void> {
        co_await store.syncCatalog();
        // The model may have been destroyed during the sync; the QPointer is then null and the
        // counter is left alone.
        if (!self)
            co_return;
        if (--self->refreshing_ == 0)
            emit self->refreshingChanged();
    }(this, store_);
}

std::optional<CameraSource> SourceManagementModel::camera(const QString& cameraID) const {
    const QUuid id = QUuid::fromString(cameraID);
    for (const CameraSource& camera : store_.cameras())
        if (camera.id == id)
            return camera;
    // Returned when no camera in the store has the parsed id.
    return std::nullopt;
}

void SourceManagementModel::add() {
    openEditor(newCamera(store_.servers()));
}

void SourceManagementModel::edit(const QString& cameraID) {
    if (const auto found = camera(cameraID))
        openEditor(*found);
}

void SourceManagementModel::openEditor(const CameraSource& draft) {
    // Allows one editor at a time: add or edit while a sheet is open does nothing.
    if (editor_)
        return;
    editor_ = new SharedCameraEditorModel(store_, draft, this);
    connect(editor_, &SharedCameraEditorModel::dismissed, this, &SourceManagementModel::closeEditor);
    emit editorChanged();
}

void SourceManagementModel::closeEditor() {
    if (!editor_)
        return;
    // Deleted later, since this slot can run inside the editor's own dismissed signal.
    editor_->deleteLater();
    editor_ = nullptr;
    emit editorChanged();
}

// A NAS camera leaves every client's catalog; a direct camera is on no catalog and leaves only
// this computer's library.
QString SourceManagementModel::deleteTitle() const {
    // With no pending camera, the server wording is used.
    if (deleting_ && deleting_->kind == SourceKind::direct)
        return QStringLiteral("删除视频源？");
    return QStringLiteral("从服务端删除视频源？");
}

QString SourceManagementModel::deleteMessage() const {
    if (deleting_ && deleting_->kind == SourceKind::direct)
        return QStringLiteral("仅从本机移除此视频源，摄像头设备不受影响。");
    return QStringLiteral("所有客户端都会移除此视频源，摄像头设备不受影响。");
}

void SourceManagementModel::requestDelete(const QString& cameraID) {
    if (const auto found = camera(cameraID)) {
        deleting_ = found;
        emit deletingChanged();
    }
}

void SourceManagementModel::confirmDelete() {
    if (!deleting_)
        return;
    // Copied before reset, which destroys the pending value; the confirmation closes before the
    // removal even starts.
    const CameraSource target = *deleting_;
    deleting_.reset();
    emit deletingChanged();
    [](QPointer<SourceManagementModel> self, MonitorStore& store, CameraSource camera) -> QCoro::Task<void> {
        std::optional<QString> failure;
        try {
            co_await store.removeSharedCamera(std::move(camera));
        } catch (...) {
            failure = localizedDescription(std::current_exception());
        }
        if (!self)
            co_return;
        if (failure)
            self->setFailure(failure);
        // Emitted on success and on failure alike, but not when the model is already gone.
        emit self->deleteFinished();
    }(this, store_, target);
}

void SourceManagementModel::cancelDelete() {
    if (!deleting_)
        return;
    deleting_.reset();
    emit deletingChanged();
}

void SourceManagementModel::dismissFailure() {
    setFailure(std::nullopt);
}

void SourceManagementModel::setFailure(std::optional<QString> failure) {
    // An equal value, such as the same failure twice, emits no second failureChanged.
    if (failure_ == failure)
        return;
    failure_ = std::move(failure);
    emit failureChanged();
}

} // namespace tavori
