#pragma once

#include "app/servereditormodel.h"

#include "core/monitorrecords.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <optional>

namespace tavori {

class MonitorStore;

// The sheet of saved go2rtc servers: add, open in the editor, delete after a confirmation.
class ServerListModel : public QObject {
    Q_OBJECT
    // One entry per server: id (upper-case UUID text), name, apiURL.
    Q_PROPERTY(QVariantList servers READ servers NOTIFY serversChanged)
    Q_PROPERTY(tavori::ServerEditorModel* editor READ editor NOTIFY editorChanged)
    Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY deletingChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY failureChanged)

public:
    explicit ServerListModel(MonitorStore& store, QObject* parent = nullptr);

    QVariantList servers() const;
    ServerEditorModel* editor() const { return editor_; }
    bool confirmingDelete() const { return deleting_.has_value(); }
    QString failure() const { return failure_.value_or(QString()); }
    bool hasFailure() const { return failure_.has_value(); }

    Q_INVOKABLE void add();
    Q_INVOKABLE void edit(const QString& serverID);
    Q_INVOKABLE void closeEditor();
    Q_INVOKABLE void requestDelete(const QString& serverID);
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void dismissFailure();
    Q_INVOKABLE void done() { emit dismissed(); }

signals:
    void serversChanged();
    void editorChanged();
    void deletingChanged();
    void failureChanged();
    void dismissed();
    // A save of the editor wrote or removed a password.
    void passwordWritten();

private:
    void openEditor(const MonitorServer& draft);
    void setFailure(std::optional<QString> failure);

    MonitorStore& store_;
    QPointer<ServerEditorModel> editor_;
    std::optional<MonitorServer> deleting_;
    std::optional<QString> failure_;
};

} // namespace tavori
