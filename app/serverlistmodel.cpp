/*
 * Keeps a row model in step with the store's servers and runs the sheet's two dialogs: one editor
 * at a time and one pending delete. The constructor fills the rows and then rebuilds them on each
 * serversChanged, emitting countChanged only when the number of rows differs. add and edit both go
 * through openEditor, and closeEditor releases the editor. requestDelete remembers a server,
 * confirmDelete starts its removal and closes the confirmation at once, and a failure of that
 * removal arrives later through failure.
 */
#include "app/serverlistmodel.h"

#include "app/servereditormodel.h"

#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "platform/strictjson.h"

#include <QPointer>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

namespace tavori {

namespace {

// Keeps only id, name and address of each server, in the store's order, with the id as the row
// key.
QList<ServerRow> rowsOf(const QList<MonitorServer>& servers) {
    QList<ServerRow> rows;
    rows.reserve(servers.size());
    for (const MonitorServer& server : servers)
        rows.append({server.id, server.name, server.apiURL});
    return rows;
}

} // namespace

// Compares name and address only: a row renamed from A to B with the same address yields just
// NameRole.
QList<int> ServerRow::changedRoles(const ServerRow& from, const ServerRow& to) {
    QList<int> roles;
    if (from.name != to.name)
        roles.append(ServerRowModel::NameRole);
    if (from.apiURL != to.apiURL)
        roles.append(ServerRowModel::ApiURLRole);
    return roles;
}

QVariant ServerRowModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ServerRow& row = rows_[index.row()];
    switch (role) {
    case ServerIDRole:
        // The id goes out as text, the form QML hands back to edit and requestDelete.
        return json::uuidText(row.key);
    case NameRole:
        return row.name;
    case ApiURLRole:
        return row.apiURL;
    default:
        return {};
    }
}

QHash<int, QByteArray> ServerRowModel::roleNames() const {
    return {{ServerIDRole, "serverID"}, {NameRole, "name"}, {ApiURLRole, "apiURL"}};
}

ServerListModel::ServerListModel(MonitorStore& store, QObject* parent)
    : QObject(parent), store_(store), rows_(new ServerRowModel(this)) {
    rows_->setRows(rowsOf(store_.servers()));
    connect(&store_, &MonitorStore::serversChanged, this, &ServerListModel::serversChanged);
}

void ServerListModel::serversChanged() {
    // Counted before the rebuild, so a rename, which keeps the count, emits no countChanged.
    const int before = count();
    rows_->setRows(rowsOf(store_.servers()));
    if (count() != before)
        emit countChanged();
}

void ServerListModel::add() {
    openEditor(MonitorServer{QUuid::createUuid(), {}, {}, {}, {}});
}

void ServerListModel::edit(const QString& serverID) {
    // An id that matches no saved server opens nothing.
    const QUuid id = QUuid::fromString(serverID);
    for (const MonitorServer& server : store_.servers())
        if (server.id == id)
            return openEditor(server);
}

void ServerListModel::openEditor(const MonitorServer& draft) {
    // A second add or edit while an editor is open is ignored.
    if (editor_)
        return;
    editor_ = new ServerEditorModel(store_, draft, this);
    connect(editor_, &ServerEditorModel::saved, this, &ServerListModel::passwordWritten);
    connect(editor_, &ServerEditorModel::dismissed, this, &ServerListModel::closeEditor);
    emit editorChanged();
}

void ServerListModel::closeEditor() {
    if (!editor_)
        return;
    // A test still running completes into the closed editor, which its guard then ignores.
    editor_->deleteLater();
    // Cleared at once so editor() reports no editor before the deferred deletion happens.
    editor_ = nullptr;
    emit editorChanged();
}

void ServerListModel::requestDelete(const QString& serverID) {
    const QUuid id = QUuid::fromString(serverID);
    for (const MonitorServer& server : store_.servers())
        if (server.id == id) {
            // A copy, so the pending delete keeps its id whatever the store does meanwhile.
            deleting_ = server;
            emit deletingChanged();
            return;
        }
}

void ServerListModel::confirmDelete() {
    if (!deleting_)
        return;
    // The keychain may take its time; a failure shows when it comes, if the list is still open.
    [](QPointer<ServerListModel> self, QCoro::Task<void> removal) -> QCoro::Task<void> {
        try {
            co_await std::move(removal);
        } catch (...) {
            // self is a QPointer, so a failure arriving after this list is gone is dropped.
            if (self)
                self->setFailure(localizedDescription(std::current_exception()));
        }
    }(this, store_.removeServer(deleting_->id));
    // Cleared as soon as the removal starts, not when it ends, so the confirmation closes right
    // away.
    deleting_.reset();
    emit deletingChanged();
}

void ServerListModel::cancelDelete() {
    if (!deleting_)
        return;
    deleting_.reset();
    emit deletingChanged();
}

void ServerListModel::dismissFailure() {
    setFailure(std::nullopt);
}

void ServerListModel::setFailure(std::optional<QString> failure) {
    if (failure_ == failure)
        return;
    failure_ = std::move(failure);
    emit failureChanged();
}

} // namespace tavori
