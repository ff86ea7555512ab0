#pragma once

#include "platform/canceltoken.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <optional>

namespace brindle::network {

// The kind of a route; a lower value is a better route.
enum class RouteKind { lan = 0, wan = 1, tailcat = 2 };

std::optional<RouteKind> routeKindFromRaw(qint64 raw);

// One way to reach the NAS: the base address of its HTTP API over this route. The address is
// kept as written; it is parsed only to check it and to send requests.
struct Route {
    RouteKind kind = RouteKind::lan;
    QString url;

    Route() = default;
    Route(RouteKind kind, QString url) : kind(kind), url(std::move(url)) {}

    // The route's key in the recovery policy.
    const QString& key() const { return url; }

    static Route fromJsonObject(const QJsonObject& object); // throws tavori::DecodingError
    QByteArray toJson() const;

    friend bool operator==(const Route&, const Route&) = default;
};

// How one NAS may be reached: its direct (LAN and WAN) routes and the platform service whose
// tunnel reaches it, if any.
struct ConnectionConfiguration {
    QUuid id;
    QList<Route> direct;
    std::optional<QUuid> serviceID;

    // Returns the configuration unchanged, or throws NetworkError::invalidConfiguration when
    // there is nothing to connect to or a direct route is not a plain http(s) address.
    ConnectionConfiguration validated() const;

    static ConnectionConfiguration fromJson(const QByteArray& bytes); // throws tavori::DecodingError
    QByteArray toJson() const;

    friend bool operator==(const ConnectionConfiguration&, const ConnectionConfiguration&) = default;
};

// What the failover engine reports.
struct NetworkEvent {
    enum class Kind { connected, connecting, retained, paused, stopped, failed };
    Kind kind;
    RouteKind route = RouteKind::lan; // with `connected`

    static NetworkEvent connected(RouteKind route) { return {Kind::connected, route}; }
    static NetworkEvent connecting() { return {Kind::connecting}; }
    static NetworkEvent retained() { return {Kind::retained}; }
    static NetworkEvent paused() { return {Kind::paused}; }
    static NetworkEvent stopped() { return {Kind::stopped}; }
    static NetworkEvent failed() { return {Kind::failed}; }

    friend bool operator==(const NetworkEvent& a, const NetworkEvent& b) {
        return a.kind == b.kind && (a.kind != Kind::connected || a.route == b.route);
    }
};

// Whether a route is reachable: returning means yes, an error means no.
class RouteProbe {
public:
    virtual ~RouteProbe() = default;
    virtual QCoro::Task<void> check(Route route, tavori::CancelToken token) = 0;
};

// An optional second test that a route is ready for use.
class RouteReadiness {
public:
    virtual ~RouteReadiness() = default;
    virtual QCoro::Task<void> prepare(Route route, tavori::CancelToken token) = 0;
};

} // namespace brindle::network
