#pragma once

#include "brindle/network/tcconfiguration.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <utility>

// How the platform client reads the answers it accepts; apart so that they can be tried on any
// input. Each throws a decoding error or NetworkError::invalidResponse.
namespace brindle::network::replies {

// The sign-in's token and expiry (wall-clock seconds); the token must not be empty and the expiry
// must lie after `wallNow`.
std::pair<QString, double> login(const QJsonObject& reply, double wallNow);
QList<PlatformService> services(const QJsonObject& reply);
// A service's tunnel configuration, which must be that service's.
TCConfiguration connection(const QJsonObject& reply, const QUuid& service);

} // namespace brindle::network::replies
