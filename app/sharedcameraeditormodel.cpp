/*
 * Backs the sheet that adds or edits a shared camera: a draft copy of the camera plus a separate
 * source address, saved through the store along with the catalog revision it expects. The
 * constructor records whether the camera is already in the store and which server and revision it
 * opened with; setServerIndex swaps that revision when another server is picked. Each setter
 * changes the draft and signals only on a real change. save runs as a detached coroutine over
 * copies of the draft, address and revision, then shows the failure or dismisses the sheet, and
 * emits saveFinished unless the model is gone by then.
 */
#include "app/sharedcameraeditormodel.h"

#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "platform/strictjson.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QPointer>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

namespace tavori {

namespace {

// contains is checked first, so a server with no stored revision gives no baseline rather than
// value()'s default.
std::optional<qint64> baselineOf(const MonitorStore& store, const CameraSource& camera) {
    if (!camera.serverID || !store.catalogRevisions().contains(*camera.serverID))
        return std::nullopt;
    return store.catalogRevisions().value(*camera.serverID);
}

} // namespace

// The initializers read draft_ after it took the moved camera; this holds only because draft_ is
// declared before isExisting_, openingServer_ and the baselines.
SharedCameraEditorModel::SharedCameraEditorModel(MonitorStore& store, CameraSource camera, QObject* parent)
    : QObject(parent), store_(store), draft_(std::move(camera)),
      isExisting_(std::any_of(store.cameras().begin(), store.cameras().end(),
                              [&](const CameraSource& c) { return c.id == draft_.id; })),
      openingServer_(draft_.serverID), openingBaseline_(baselineOf(store, draft_)),
      baseline_(openingBaseline_) {
    // A change of servers can change both the list and the chosen server's position, which reads
    // as 0 if it vanished.
    connect(&store_, &MonitorStore::serversChanged, this, [this] {
        emit serverChoicesChanged();
        emit serverIndexChanged();
    });
}

QString SharedCameraEditorModel::editorTitle(bool existing) {
    return existing ? QStringLiteral("编辑视频源") : QStringLiteral("添加视频源");
}

// Only an existing go2rtc camera is fixed; a new camera, or one of another kind, may still choose.
bool SharedCameraEditorModel::serverAndStreamFixed(bool existing, SourceKind kind) {
    return existing && kind == SourceKind::go2rtc;
}

QString SharedCameraEditorModel::sourceURLPlaceholder(bool existing) {
    return existing ? QStringLiteral("新视频地址，留空保留原地址")
                    : QStringLiteral("rtsp://用户名:密码@摄像头/路径");
}

QString SharedCameraEditorModel::saveLabel(bool saving) {
    return saving ? QStringLiteral("保存中…") : QStringLiteral("保存");
}

void SharedCameraEditorModel::setCameraTitle(const QString& value) {
    if (draft_.title == value)
        return;
    draft_.title = value;
    emit draftChanged();
}

void SharedCameraEditorModel::setGroup(const QString& value) {
    if (draft_.group == value)
        return;
    draft_.group = value;
    emit draftChanged();
}

void SharedCameraEditorModel::setEnabled(bool on) {
    if (draft_.enabled == on)
        return;
    draft_.enabled = on;
    emit draftChanged();
}

void SharedCameraEditorModel::setStreamName(const QString& value) {
    if (draft_.streamName == value)
        return;
    draft_.streamName = value;
    emit draftChanged();
}

void SharedCameraEditorModel::setPreviewStreamName(const QString& value) {
    if (draft_.previewStreamName == value)
        return;
    draft_.previewStreamName = value;
    emit draftChanged();
}

QVariantList SharedCameraEditorModel::serverChoices() const {
    // Entry 0 is the empty choice, so picker index i stands for servers[i - 1].
    QVariantList choices{
        QVariantMap{{QStringLiteral("name"), QStringLiteral("请选择")}, {QStringLiteral("id"), QString()}}};
    for (const MonitorServer& server : store_.servers())
        choices.append(QVariantMap{{QStringLiteral("name"), server.name},
                                   {QStringLiteral("id"), json::uuidText(server.id)}});
    return choices;
}

int SharedCameraEditorModel::serverIndex() const {
    if (!draft_.serverID)
        return 0;
    const QList<MonitorServer>& servers = store_.servers();
    for (qsizetype i = 0; i < servers.size(); ++i)
        if (servers[i].id == *draft_.serverID)
            return int(i) + 1;
    // A server that is no longer saved reads as no choice; the save then names the fault.
    return 0;
}

void SharedCameraEditorModel::setServerIndex(int index) {
    const QList<MonitorServer>& servers = store_.servers();
    // Accepts 0 through servers.size(): with two servers, 0, 1 and 2 pass and 3 is ignored.
    if (index < 0 || index > servers.size())
        return;
    const std::optional<QUuid> chosen = index == 0 ? std::nullopt : std::optional(servers[index - 1].id);
    if (draft_.serverID == chosen)
        return;
    draft_.serverID = chosen;
    // A revision stands for the server it was read from; another server's catalog is compared
    // with what this client last merged of it.
    baseline_ = chosen == openingServer_ ? openingBaseline_ : baselineOf(store_, draft_);
    emit draftChanged();
    emit serverIndexChanged();
}

void SharedCameraEditorModel::setSourceURL(const QString& value) {
    if (sourceURL_ == value)
        return;
    sourceURL_ = value;
    emit sourceURLChanged();
}

void SharedCameraEditorModel::setSaving(bool on) {
    if (saving_ == on)
        return;
    saving_ = on;
    emit savingChanged();
}

void SharedCameraEditorModel::setFailure(std::optional<QString> failure) {
    if (failure_ == failure)
        return;
    failure_ = std::move(failure);
    emit failureChanged();
}

void SharedCameraEditorModel::cancel() {
    // Refused while saving, so the sheet cannot close under a running save.
    if (saving_)
        return;
    emit dismissed();
}

void SharedCameraEditorModel::save() {
    if (saving_)
        return;
    // Commits the text being typed, as ending editing would.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->inputMethod()->commit();
    // Set before the task starts, so a second save meets the guard above; the old failure is
    // cleared so only this save's outcome shows.
    setSaving(true);
    setFailure(std::nullopt);
    // Draft, address and baseline are passed by value, so edits made during the save do not change
    // what is written.
    [](QPointer<SharedCameraEditorModel> self, MonitorStore& store, CameraSource draft, QString sourceURL,
       std::optional<qint64> baseline) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await store.saveSharedCamera(std::move(draft), std::move(sourceURL), baseline);
        } catch (...) {
            error = std::current_exception();
        }
        // The application may be closing; its sheet then goes nowhere.
        if (!self)
            co_return;
        if (error) {
            self->setFailure(localizedDescription(error));
            self->setSaving(false);
        } else {
            // On success the typed address is cleared, so a later save does not send it again.
            self->setSourceURL(QString());
            emit self->dismissed();
            // The sheet's owner releases the editor later, not from inside this signal.
            if (!self)
                co_return;
            self->setSaving(false);
        }
        emit self->saveFinished();
    }(this, store_, draft_, sourceURL_, baseline_);
}

} // namespace tavori
