#pragma once

#include "core/monitorrecords.h"

#include <QObject>
#include <QVariantList>

#include <optional>

namespace tavori {

class MonitorStore;

// Adds a camera to a NAS catalog or edits one: a copy of the camera plus the source address the
// NAS is to pull from, written with the catalog revision that was current when the sheet opened
// (for a server chosen since, the one last merged from it).
// The NAS judges the fields; the editor shows its answer.
class SharedCameraEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString cameraTitle READ cameraTitle WRITE setCameraTitle NOTIFY draftChanged)
    Q_PROPERTY(QString group READ group WRITE setGroup NOTIFY draftChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY draftChanged)
    Q_PROPERTY(QString streamName READ streamName WRITE setStreamName NOTIFY draftChanged)
    Q_PROPERTY(
        QString previewStreamName READ previewStreamName WRITE setPreviewStreamName NOTIFY draftChanged)
    // The picker: "请选择" first, then the servers in order; each entry has name and id.
    Q_PROPERTY(QVariantList serverChoices READ serverChoices NOTIFY serverChoicesChanged)
    Q_PROPERTY(int serverIndex READ serverIndex WRITE setServerIndex NOTIFY serverIndexChanged)
    Q_PROPERTY(QString sourceURL READ sourceURL WRITE setSourceURL NOTIFY sourceURLChanged)
    Q_PROPERTY(bool isExisting READ isExisting CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool serverFixed READ serverFixed CONSTANT)
    Q_PROPERTY(QString sourceURLPlaceholder READ sourceURLPlaceholder CONSTANT)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY savingChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY failureChanged)

public:
    SharedCameraEditorModel(MonitorStore& store, CameraSource camera, QObject* parent = nullptr);

    const CameraSource& draft() const { return draft_; }
    const std::optional<qint64>& baseline() const { return baseline_; }

    QString cameraTitle() const { return draft_.title; }
    void setCameraTitle(const QString& value);
    QString group() const { return draft_.group; }
    void setGroup(const QString& value);
    bool enabled() const { return draft_.enabled; }
    void setEnabled(bool on);
    QString streamName() const { return draft_.streamName; }
    void setStreamName(const QString& value);
    QString previewStreamName() const { return draft_.previewStreamName; }
    void setPreviewStreamName(const QString& value);
    QVariantList serverChoices() const;
    int serverIndex() const;
    void setServerIndex(int index);
    QString sourceURL() const { return sourceURL_; }
    void setSourceURL(const QString& value);

    bool isExisting() const { return isExisting_; }
    QString title() const { return editorTitle(isExisting_); }
    bool serverFixed() const { return serverAndStreamFixed(isExisting_, draft_.kind); }
    QString sourceURLPlaceholder() const { return sourceURLPlaceholder(isExisting_); }
    bool saving() const { return saving_; }
    QString saveLabel() const { return saveLabel(saving_); }
    QString failure() const { return failure_.value_or(QString()); }
    bool hasFailure() const { return failure_.has_value(); }

    // The rules of the sheet: a camera already on a NAS keeps its server and its main stream.
    static QString editorTitle(bool existing);
    static bool serverAndStreamFixed(bool existing, SourceKind kind);
    static QString sourceURLPlaceholder(bool existing);
    static QString saveLabel(bool saving);

    Q_INVOKABLE void save();
    // "取消", or any other dismissal of the sheet; refused while a save runs.
    Q_INVOKABLE void cancel();

signals:
    void draftChanged();
    void serverChoicesChanged();
    void serverIndexChanged();
    void sourceURLChanged();
    void savingChanged();
    void failureChanged();
    void dismissed();
    // After every save, whatever its outcome.
    void saveFinished();

private:
    void setSaving(bool on);
    void setFailure(std::optional<QString> failure);

    MonitorStore& store_;
    CameraSource draft_;
    QString sourceURL_;
    bool saving_ = false;
    std::optional<QString> failure_;
    const bool isExisting_;
    // The revision the save expects, of the server the draft names: the one of the camera's own
    // server when the sheet opened, or the last merged one of a server the picker chose since.
    const std::optional<QUuid> openingServer_;
    const std::optional<qint64> openingBaseline_;
    std::optional<qint64> baseline_;
};

} // namespace tavori
