#pragma once

#include "core/monitorrecords.h"
#include "platform/urlcomponents.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace tavori {

struct ServerConfiguration {
    MonitorServer server;
    std::optional<QString> embeddedPassword; // found inside the addresses
};

// Checks and normal forms of what a user or a NAS supplies. Every failure is
// `MonitorError::validation` with its text, except a missing server.
namespace SourceValidation {

ServerConfiguration serverConfiguration(const MonitorServer& server);
CameraSource normalizedCamera(const CameraSource& camera, const QList<MonitorServer>& servers);
UrlComponents url(const QString& text, const QSet<QString>& schemes, const QString& label);
QString validateName(const QString& name, const QString& label);

} // namespace SourceValidation
} // namespace tavori
