#pragma once

#include "brindle/network/failoverrecords.h"

#include "platform/httpsession.h"

#include <memory>

namespace brindle::network {

// Proves that a route reaches a working HTTP service: one GET of a fixed path under the route's
// base address, with only a 2xx answer accepted. Redirects are not followed (their 3xx is the
// answer) and no cookies are kept. A check ends once the status is in: no body is read.
class HTTPRouteProbe final : public RouteProbe, public std::enable_shared_from_this<HTTPRouteProbe> {
public:
    // Throws NetworkError::invalidConfiguration unless `path` starts with one "/" and has no
    // "?" or "#", and 0 < `timeout` <= 15 seconds.
    static std::shared_ptr<HTTPRouteProbe> create(QString path, double timeout,
                                                  tavori::HttpSessionOptions options = {});

    // Throws NetworkError::http for another status, NetworkError::invalidResponse for an answer
    // that is not HTTP, and the transport error as it is otherwise.
    QCoro::Task<void> check(Route route, tavori::CancelToken token) override;

    // The address a check of `route` requests.
    QString address(const Route& route) const;

private:
    HTTPRouteProbe(QString path, double timeout, tavori::HttpSessionOptions options);

    const QString path_;
    const double timeout_;
    tavori::HttpSession session_;
};

} // namespace brindle::network
