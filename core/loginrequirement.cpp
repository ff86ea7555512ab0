#include "core/loginrequirement.h"

#include "core/monitorerror.h"
#include "core/monitorstore.h"

namespace tavori {

LoginRequirement::LoginRequirement(MonitorStore* store, QObject* parent) : QObject(parent), store_(store) {
    connect(store, &MonitorStore::serversChanged, this, &LoginRequirement::recompute);
    recompute();
}

void LoginRequirement::recompute() {
    if (!store_)
        return;
    bool missing = false;
    std::optional<QString> failure;
    std::optional<QUuid> failedServer;
    for (const MonitorServer& server : store_->servers()) {
        if (server.username.isEmpty())
            continue;
        QString password;
        try {
            password =
                store_->credentials().password(MonitorStore::serverAccount(server.id)).value_or(QString());
        } catch (...) {
            if (!failure) {
                failure = localizedDescription(std::current_exception());
                failedServer = server.id;
            }
        }
        if (password.isEmpty()) {
            missing = true;
            break;
        }
    }
    // The store's own read posts the failure to its error text.
    if (failure && failure != reportedFailure_)
        store_->serverPassword(*failedServer);
    reportedFailure_ = failure;
    if (needsLogin_ != missing) {
        needsLogin_ = missing;
        emit needsLoginChanged();
    }
}

} // namespace tavori
