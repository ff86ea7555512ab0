#pragma once

#include "app/keyedlistmodel.h"
#include "app/sharedcameraeditormodel.h"

#include "core/monitorrecords.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace tavori {

class MonitorStore;

// One row of the video-source list.
struct SourceRow {
    QUuid key;
    QString title;
    QString detail;
    friend bool operator==(const SourceRow&, const SourceRow&) = default;
    static QList<int> changedRoles(const SourceRow& from, const SourceRow& to);
};

// The library's cameras in the store's order, one row each.
class SourceRowModel : public KeyedListModel<SourceRow> {
public:
    // "id" cannot name a property in QML; `name` is the row's object name.
    enum Role { CameraIDRole = Qt::UserRole + 1, NameRole, TitleRole, DetailRole };

    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

// The video-source tab: every camera of the library, the catalog status, sync on demand, the
// shared camera editor for a new or a tapped camera, and deletion from the NAS catalog after a
// confirmation. Presentation state only; every catalog read and write is the store's.
class SourceManagementModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString catalogStatus READ catalogStatus NOTIFY catalogStatusChanged)
    // One row per camera, in the store's order; a change of the library changes only its rows.
    Q_PROPERTY(QAbstractItemModel* rows READ rows CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString header READ header NOTIFY countChanged)
    Q_PROPERTY(tavori::SharedCameraEditorModel* editor READ editor NOTIFY editorChanged)
    Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY deletingChanged)
    // What the confirmation says of the camera waiting for it.
    Q_PROPERTY(QString deleteTitle READ deleteTitle NOTIFY deletingChanged)
    Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY deletingChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY failureChanged)
    // The pull-to-refresh indicator: shown until the sync it started returns.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)

public:
    explicit SourceManagementModel(MonitorStore& store, QObject* parent = nullptr);

    QString catalogStatus() const;
    QAbstractItemModel* rows() const { return rows_; }
    int count() const { return rows_->rowCount(); }
    QString header() const;
    SharedCameraEditorModel* editor() const { return editor_; }
    bool confirmingDelete() const { return deleting_.has_value(); }
    QString deleteTitle() const;
    QString deleteMessage() const;
    QString failure() const { return failure_.value_or(QString()); }
    bool hasFailure() const { return failure_.has_value(); }
    bool refreshing() const { return refreshing_ > 0; }

    // The texts of a camera row and the camera section.
    static QString detailLine(const CameraSource& camera);
    static QString rowName(const CameraSource& camera);
    static QString headerText(qsizetype count);
    // What "plus" opens: a new go2rtc camera on the first saved server, if any.
    static CameraSource newCamera(const QList<MonitorServer>& servers);

    Q_INVOKABLE void syncNow();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void add();
    Q_INVOKABLE void edit(const QString& cameraID);
    // The sheet closed, by the editor or by the user.
    Q_INVOKABLE void closeEditor();
    Q_INVOKABLE void requestDelete(const QString& cameraID);
    Q_INVOKABLE void confirmDelete();
    // "取消", or any other dismissal of the confirmation.
    Q_INVOKABLE void cancelDelete();
    // "好", or any other dismissal of the alert.
    Q_INVOKABLE void dismissFailure();

signals:
    void catalogStatusChanged();
    void countChanged();
    void editorChanged();
    void deletingChanged();
    void failureChanged();
    void refreshingChanged();
    // After every delete task, whatever its outcome.
    void deleteFinished();

private:
    std::optional<CameraSource> camera(const QString& cameraID) const;
    void openEditor(const CameraSource& draft);
    void setFailure(std::optional<QString> failure);
    void camerasChanged();

    MonitorStore& store_;
    SourceRowModel* rows_;
    QPointer<SharedCameraEditorModel> editor_;
    std::optional<CameraSource> deleting_;
    std::optional<QString> failure_;
    int refreshing_ = 0;
};

} // namespace tavori
