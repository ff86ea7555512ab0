#include "app/serverlistmodel.h"

#include "app/servereditormodel.h"

#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "platform/strictjson.h"

#include <QPointer>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

namespace tavori {

ServerListModel::ServerListModel(MonitorStore& store, QObject* parent) : QObject(parent), store_(store) {
    connect(&store_, &MonitorStore::serversChanged, this, &ServerListModel::serversChanged);
}

QVariantList ServerListModel::servers() const {
    QVariantList rows;
    for (const MonitorServer& server : store_.servers())
        rows.append(QVariantMap{{QStringLiteral("id"), json::uuidText(server.id)},
                                {QStringLiteral("name"), server.name},
                                {QStringLiteral("apiURL"), server.apiURL}});
    return rows;
}

void ServerListModel::add() {
    openEditor(MonitorServer{QUuid::createUuid(), {}, {}, {}, {}});
}

void ServerListModel::edit(const QString& serverID) {
    const QUuid id = QUuid::fromString(serverID);
    for (const MonitorServer& server : store_.servers())
        if (server.id == id)
            return openEditor(server);
}

void ServerListModel::openEditor(const MonitorServer& draft) {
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
    editor_ = nullptr;
    emit editorChanged();
}

void ServerListModel::requestDelete(const QString& serverID) {
    const QUuid id = QUuid::fromString(serverID);
    for (const MonitorServer& server : store_.servers())
        if (server.id == id) {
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
            if (self)
                self->setFailure(localizedDescription(std::current_exception()));
        }
    }(this, store_.removeServer(deleting_->id));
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
