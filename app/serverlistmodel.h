#pragma once

#include "app/keyedlistmodel.h"
#include "app/servereditormodel.h"

#include "core/monitorrecords.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace tavori {

class MonitorStore;

// One row of the server list.
struct ServerRow {
    QUuid key;
    QString name;
    QString apiURL;
    friend bool operator==(const ServerRow&, const ServerRow&) = default;
    static QList<int> changedRoles(const ServerRow& from, const ServerRow& to);
};

// The saved servers in the store's order, one row each.
class ServerRowModel : public KeyedListModel<ServerRow> {
public:
    enum Role { ServerIDRole = Qt::UserRole + 1, NameRole, ApiURLRole };

    using KeyedListModel::KeyedListModel;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

// The sheet of saved go2rtc servers: add, open in the editor, delete after a confirmation.
class ServerListModel : public QObject {
    Q_OBJECT
    // One row per server; a change of the servers changes only their rows.
    Q_PROPERTY(QAbstractItemModel* rows READ rows CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(tavori::ServerEditorModel* editor READ editor NOTIFY editorChanged)
    Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY deletingChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY failureChanged)

public:
    explicit ServerListModel(MonitorStore& store, QObject* parent = nullptr);

    QAbstractItemModel* rows() const { return rows_; }
    int count() const { return rows_->rowCount(); }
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
    void countChanged();
    void editorChanged();
    void deletingChanged();
    void failureChanged();
    void dismissed();
    // A save of the editor wrote or removed a password.
    void passwordWritten();

private:
    void openEditor(const MonitorServer& draft);
    void setFailure(std::optional<QString> failure);
    void serversChanged();

    MonitorStore& store_;
    ServerRowModel* rows_;
    QPointer<ServerEditorModel> editor_;
    std::optional<MonitorServer> deleting_;
    std::optional<QString> failure_;
};

} // namespace tavori
