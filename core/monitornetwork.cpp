#include "monitornetwork.h"

#include "monitorstore.h"

#include "strictjson.h"

#include <QStringList>

namespace tavori {

MonitorNetwork::MonitorNetwork() : defaults_(SettingsStore::standard()) {}

MonitorNetwork& MonitorNetwork::shared() {
    // Never destroyed: it lives for the process, and static destruction order would be a trap.
    static MonitorNetwork* instance = new MonitorNetwork;
    return *instance;
}

MonitorStore* MonitorNetwork::store() const {
    return store_.data();
}

void MonitorNetwork::setStore(MonitorStore* store) {
    store_ = store;
}

bool MonitorNetwork::isEnabled() const {
    return defaults_.boolean(QStringLiteral("network.enabled"), false);
}

void MonitorNetwork::setStatus(const QString& status) {
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged();
}

void MonitorNetwork::setForeground(bool foreground) {
    if (foreground_ == foreground)
        return;
    foreground_ = foreground;
    if (foreground)
        restart();
    else
        stop();
}

void MonitorNetwork::restart() {
    stop();
    if (foreground_ && isEnabled())
        return; // armed: the evaluation loop takes over from here
    setStatus(isEnabled() ? QStringLiteral("后台已停止组网") : QStringLiteral("未启用平台组网"));
}

void MonitorNetwork::stop() {
    ++generation_;
    if (active_) {
        active_.reset();
        ++revision_;
        emit revisionChanged();
    }
}

QString MonitorNetwork::binding() const {
    static const QStringList keys = {
        QStringLiteral("network.platformURL"),     QStringLiteral("network.platformAccount"),
        QStringLiteral("network.selectedService"), QStringLiteral("network.serverID"),
        QStringLiteral("network.apiPort"),         QStringLiteral("network.rtspPort"),
        QStringLiteral("network.wanAPI"),          QStringLiteral("network.wanRTSP"),
    };
    QStringList values;
    for (const QString& key : keys)
        values.append(defaults_.string(key).value_or(QString()));
    return values.join(QLatin1String(separator));
}

std::optional<QUuid> MonitorNetwork::serverID() const {
    return json::parseUuid(defaults_.string(QStringLiteral("network.serverID")).value_or(QString()));
}

MonitorServer MonitorNetwork::effective(const MonitorServer& server) const {
    if (!isEnabled())
        return server;
    if (!activeBinding_ || *activeBinding_ != binding())
        return server;
    const auto bound = serverID();
    if (!bound || *bound != server.id)
        return server;
    if (!active_)
        return server;
    if (!store_)
        return server;
    const auto& servers = store_->servers();
    const auto stored = std::find_if(servers.begin(), servers.end(),
                                     [&](const MonitorServer& s) { return s.id == server.id; });
    if (stored == servers.end() || stored->apiURL != server.apiURL || stored->rtspURL != server.rtspURL ||
        stored->username != server.username)
        return server;
    MonitorServer routed = server;
    routed.apiURL = active_->api;
    routed.rtspURL = active_->rtsp;
    return routed;
}

} // namespace tavori
