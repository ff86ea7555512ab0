#pragma once

#include "core/monitorrecords.h"

#include "platform/canceltoken.h"
#include "platform/clock.h"

#include <QAbstractSocket>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>

namespace tavori {

struct MonitorRoutePair;

// The TCP attempt of a route check failed with the connection's own error. It is no transport
// error of an HTTP request, so it never counts as a route failure on its own.
struct ConnectionError : std::exception {
    explicit ConnectionError(QAbstractSocket::SocketError error) : error(error) {}
    QAbstractSocket::SocketError error;
    const char* what() const noexcept override { return "connection error"; }
};

// Whether a pair works for the bound server: its API answers as go2rtc with the server's
// credentials, then its RTSP host accepts a TCP connection. Nothing is shared between checks.
namespace RouteCheck {

constexpr double resourceTimeout = 4.0;
constexpr double connectTimeout = 3.0;
constexpr quint16 defaultRtspPort = 554;
// The port the player reaches an "rtsps" address without a port on.
constexpr quint16 defaultRtspsPort = 322;

// Throws the go2rtc test's error, `NetworkError::invalidConfiguration` for an RTSP base without
// a host, `ConnectionError`, `UrlError` (timedOut) or `Cancelled`.
QCoro::Task<void> checked(MonitorRoutePair pair, MonitorServer server, QString password,
                          std::shared_ptr<Clock> clock, CancelToken token);

} // namespace RouteCheck
} // namespace tavori
