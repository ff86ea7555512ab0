#pragma once

#include "core/catalogrecords.h"
#include "core/monitorrecords.h"

#include "platform/canceltoken.h"
#include "platform/httpsession.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavori {

// The NAS's catalog API under a server's API base. Stateless beyond its session; each call
// returns the whole catalog the NAS sends back.
class CameraCatalogClient {
public:
    // A session that refuses redirects, for one call.
    static std::shared_ptr<HttpSession> makeSession(std::shared_ptr<Clock> clock = {});

    explicit CameraCatalogClient(std::shared_ptr<HttpSession> session = makeSession());

    QCoro::Task<CatalogSnapshot> request(MonitorServer server, QString password, QByteArray method,
                                         std::optional<QUuid> id = {}, std::optional<qint64> revision = {},
                                         std::optional<CatalogMutation> mutation = {},
                                         CancelToken token = {});

    // The catalog as a NAS answers it: strictly decoded, a revision of at least 0, and no camera
    // identifier or stream name twice. Throws `DecodingError` or `MonitorError`.
    static CatalogSnapshot decodeAnswer(const QByteArray& body);

    // Seconds without progress, and for the whole exchange: a NAS that trickles its answer must
    // not hold a sync round open.
    static constexpr double timeout = 15;
    static constexpr double totalTimeout = 60;
    // A catalog of 10,000 cameras is about 3.3 MB.
    static constexpr qint64 bodyLimit = 16 << 20;

private:
    std::shared_ptr<HttpSession> session_;
};

} // namespace tavori
