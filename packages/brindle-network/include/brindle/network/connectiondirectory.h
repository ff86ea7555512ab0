#pragma once

#include "brindle/network/tcconfiguration.h"

#include "platform/canceltoken.h"

#include <QUuid>
#include <qcoro/qcorotask.h>

#include <optional>

namespace brindle::network {

// Where tunnel configurations come from: the last known one per service, and a fresh one.
class ConnectionDirectory {
public:
    virtual ~ConnectionDirectory() = default;

    virtual QCoro::Task<std::optional<TCConfiguration>> cached(QUuid service) = 0;
    // Fetches the service's current configuration, caches it and returns it.
    virtual QCoro::Task<TCConfiguration> refresh(QUuid service, tavori::CancelToken token) = 0;
};

} // namespace brindle::network
