#pragma once

#include "core/monitorrecords.h"

#include "platform/canceltoken.h"
#include "platform/httpsession.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace tavori {

// Proves that an API base answers as a go2rtc server with the given credentials.
class Go2RTCClient {
public:
    // The server editor's session: follows redirects, credentials only to the same origin.
    static std::shared_ptr<HttpSession> makeEditorSession(std::shared_ptr<Clock> clock = {});

    // `resourceTimeout` bounds the whole exchange (0: only the idle time-out).
    Go2RTCClient(std::shared_ptr<HttpSession> session, bool resolvesRoute, double resourceTimeout = 0);

    // The go2rtc version text.
    QCoro::Task<QString> testConnection(MonitorServer server, QString password, CancelToken token = {});

    // The version text of a go2rtc "api" answer; throws `MonitorError::invalidResponse` when the
    // body is not an object with a non-empty text "version".
    static QString versionFrom(const QByteArray& body);

    static constexpr double timeout = 15;

private:
    QCoro::Task<QByteArray> request(MonitorServer server, QString password, QString path, CancelToken token);
    std::shared_ptr<HttpSession> session_;
    bool resolvesRoute_;
    double resourceTimeout_;
};

} // namespace tavori
