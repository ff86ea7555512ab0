/*
 * Decodes, checks and encodes the saved connection configuration: an id, a list of direct routes,
 * each with a kind and a URL, and an optional service id. fromJson builds each route through
 * Route::fromJsonObject, which rejects unknown kinds and empty or invalid URLs, and toJson writes
 * members in a fixed order through the ordered-JSON helpers. validated is a separate step: the
 * configuration store runs it after decoding and before encoding, so a structurally valid file can
 * still be refused as a configuration.
 */
#include "brindle/network/failoverrecords.h"

#include "brindle/network/networkerror.h"

#include "platform/orderedjson.h"
#include "platform/strictjson.h"

#include <QUrl>

namespace brindle::network {

using namespace tavori;

// Raw values 0, 1 and 2 map to lan, wan and tailcat. Any other value, negatives included, gives
// nothing, and Route::fromJsonObject then fails with a format error on "kind".
std::optional<RouteKind> routeKindFromRaw(qint64 raw) {
    switch (raw) {
    case 0:
        return RouteKind::lan;
    case 1:
        return RouteKind::wan;
    case 2:
        return RouteKind::tailcat;
    default:
        return std::nullopt;
    }
}

Route Route::fromJsonObject(const QJsonObject& object) {
    const auto kind = routeKindFromRaw(json::requireInt(object, QStringLiteral("kind")));
    if (!kind)
        throw DecodingError(DecodingError::Kind::format, QStringLiteral("kind"));
    const QString url = json::requireString(object, QStringLiteral("url"));
    if (url.isEmpty() || !QUrl(url, QUrl::StrictMode).isValid())
        throw DecodingError(DecodingError::Kind::format, QStringLiteral("url"));
    return Route(*kind, url);
}

QByteArray Route::toJson() const {
    return json::orderedObject({{"kind", QByteArray::number(int(kind))}, {"url", json::valueText(url)}});
}

namespace {

// Checked on the text as written: QUrl folds the scheme's case and hides an empty user part.
bool isPlainHttpAddress(const QString& text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QStringView scheme = QStringView(text).left(colon);
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    const QStringView rest = QStringView(text).mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//")))
        return false;
    qsizetype end = 2;
    while (end < rest.size() && rest[end] != QLatin1Char('/') && rest[end] != QLatin1Char('?') &&
           rest[end] != QLatin1Char('#'))
        ++end;
    const QStringView authority = rest.mid(2, end - 2);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (authority.contains(QLatin1Char('@')))
        return false;
    return !text.contains(QLatin1Char('?')) && !text.contains(QLatin1Char('#'));
}

} // namespace

// Passes the configuration back unchanged. It needs at least one direct route or a service id, and
// direct routes may only be lan or wan with a plain http(s) address; any breach throws
// invalidConfiguration.
ConnectionConfiguration ConnectionConfiguration::validated() const {
    if (direct.isEmpty() && !serviceID)
        throw NetworkError::invalidConfiguration();
    for (const Route& route : direct) {
        if (route.kind == RouteKind::tailcat || !isPlainHttpAddress(route.url))
            throw NetworkError::invalidConfiguration();
    }
    return *this;
}

// id must be a UUID and direct must be an array, which may be empty here; only validated cares
// about emptiness. A bad element is reported with its index, as "direct[2]".
ConnectionConfiguration ConnectionConfiguration::fromJson(const QByteArray& bytes) {
    const QJsonObject object = json::parseObject(bytes);
    ConnectionConfiguration configuration;
    configuration.id = json::requireUuid(object, QStringLiteral("id"));
    const QJsonArray direct = json::requireArray(object, QStringLiteral("direct"));
    for (qsizetype i = 0; i < direct.size(); ++i)
        configuration.direct.append(
            Route::fromJsonObject(json::object(direct.at(i), QStringLiteral("direct[%1]").arg(i))));
    configuration.serviceID = json::optionalUuid(object, QStringLiteral("serviceID"));
    return configuration;
}

QByteArray ConnectionConfiguration::toJson() const {
    // The array is built by hand. A size above 1 means something already follows '[', so a comma
    // goes before every route except the first.
    QByteArray routes = "[";
    for (const Route& route : direct) {
        if (routes.size() > 1)
            routes += ',';
        routes += route.toJson();
    }
    routes += ']';
    json::OrderedMembers members{{"id", json::valueText(json::uuidText(id))}, {"direct", routes}};
    if (serviceID)
        members.append({"serviceID", json::valueText(json::uuidText(*serviceID))});
    return json::orderedObject(members);
}

} // namespace brindle::network
