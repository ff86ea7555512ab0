#pragma once

#include "brindle/network/tcconfiguration.h"

#include "platform/canceltoken.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

namespace brindle::network {

// Turns a tunnel configuration into a local endpoint.
class TunnelDriver {
public:
    virtual ~TunnelDriver() = default;

    // The URL of the local endpoint that reaches the tunnelled service. A cancelled token makes
    // it give up at once and fail with the cancellation.
    virtual QCoro::Task<QUrl> start(TCConfiguration configuration, tavori::CancelToken token) = 0;
    // Stops the tunnel; never fails.
    virtual QCoro::Task<void> stop() = 0;
};

} // namespace brindle::network
