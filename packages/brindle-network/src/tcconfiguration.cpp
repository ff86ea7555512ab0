/*
 * Converts a tunnel configuration and a platform service description between JSON and their
 * structs. Reading requires every field by name through the strict helpers. Writing produces
 * either a QJsonObject or bytes whose keys come in a fixed order.
 */
#include "brindle/network/tcconfiguration.h"

#include "platform/orderedjson.h"
#include "platform/strictjson.h"

namespace brindle::network {

using namespace tavori;

// Stores the service id as the text form given by json::lowerUuidText, which is the form written
// back out.
TCConfiguration::TCConfiguration(const QUuid& serviceID, qint64 revision, QString tc)
    : service_id(json::lowerUuidText(serviceID)), revision(revision), tc(std::move(tc)) {}

TCConfiguration TCConfiguration::fromJson(const QByteArray& bytes) {
    return fromJsonObject(json::parseObject(bytes));
}

TCConfiguration TCConfiguration::fromJsonObject(const QJsonObject& object) {
    TCConfiguration configuration;
    // The service id is kept exactly as received, with no case change or UUID check, unlike in the
    // constructor.
    configuration.service_id = json::requireString(object, QStringLiteral("service_id"));
    configuration.revision = json::requireInt(object, QStringLiteral("revision"));
    configuration.tc = json::requireString(object, QStringLiteral("tc"));
    return configuration;
}

QJsonObject TCConfiguration::toJsonObject() const {
    return QJsonObject{{QStringLiteral("service_id"), service_id},
                       {QStringLiteral("revision"), revision},
                       {QStringLiteral("tc"), tc}};
}

QByteArray TCConfiguration::toJson() const {
    // The byte form keeps the keys in this order. The revision is written as a bare number and the
    // two strings go through valueText.
    return json::orderedObject({{"service_id", json::valueText(service_id)},
                                {"revision", QByteArray::number(revision)},
                                {"tc", json::valueText(tc)}});
}

PlatformService PlatformService::fromJsonObject(const QJsonObject& object) {
    return PlatformService(json::requireString(object, QStringLiteral("id")),
                           json::requireString(object, QStringLiteral("name")),
                           json::requireBool(object, QStringLiteral("available")),
                           json::requireInt(object, QStringLiteral("revision")));
}

} // namespace brindle::network
