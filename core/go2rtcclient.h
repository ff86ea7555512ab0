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

    // `resourceTimeout` bounds the whole exchange.
    Go2RTCClient(std::shared_ptr<HttpSession> session, bool resolvesRoute,
                 double resourceTimeout = totalTimeout);

    // The go2rtc version text.
    QCoro::Task<QString> testConnection(MonitorServer server, QString password, CancelToken token = {});

    // The version text of a go2rtc "api" answer; throws `MonitorError::invalidResponse` when the
    // body is not an object with a non-empty text "version".
    static QString versionFrom(const QByteArray& body);

    // Seconds without progress, and for the whole exchange unless the caller bounds it closer.
    static constexpr double timeout = 15;
    static constexpr double totalTimeout = 30;
    // The "api" answer is a few hundred bytes.
    static constexpr qint64 bodyLimit = 64 << 10;

private:
    QCoro::Task<QByteArray> request(MonitorServer server, QString password, QString path, CancelToken token);
    std::shared_ptr<HttpSession> session_;
    bool resolvesRoute_;
    double resourceTimeout_;
};

} // namespace tavori
