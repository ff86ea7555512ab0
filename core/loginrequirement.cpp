/*
 * Keeps needsLogin in step with the stored credentials. Each change to the store's servers starts
 * a read tagged with a raised generation. After every await, a read that finds a newer generation,
 * or finds its own object or the store gone, drops its result.
 */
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
    // The returned task is not kept. The generation check inside read is what makes a read that
    // has been superseded harmless.
    read(++generation_);
}

QCoro::Task<void> LoginRequirement::read(quint64 generation) {
    QPointer<LoginRequirement> self(this);
    const QList<MonitorServer> servers = store_->servers();
    bool missing = false;
    // Servers without a user name need no password and are skipped. The scan ends at the first
    // empty password or the first failed read.
    for (const MonitorServer& server : servers) {
        if (server.username.isEmpty())
            continue;
        QPointer<MonitorStore> store = store_;
        // Empty for a failed read too; the store tells the user of the failure, and the failure
        // itself shows no lack of a password.
        std::exception_ptr failure;
        QString password;
        try {
            password = (co_await store->credentials().password(MonitorStore::serverAccount(server.id)))
                           .value_or(QString());
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || !store || generation != generation_)
            co_return;
        if (failure) {
            store->reportCredentialFailure(failure);
            // After a failure, missing keeps whatever was found before the failing server, so the
            // flag reflects only the servers that were read before it.
            break;
        }
        if (password.isEmpty()) {
            missing = true;
            break;
        }
    }
    if (needsLogin_ != missing) {
        needsLogin_ = missing;
        emit needsLoginChanged();
    }
}

} // namespace tavori
