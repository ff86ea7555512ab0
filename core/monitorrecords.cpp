/*
 * Converts server and camera records, and their two enums, to and from JSON. Encoding writes each
 * field under its own name and leaves out "serverID" when a camera has none. Decoding unwraps the
 * value with json::object, reads every other field through the json require helpers and serverID
 * through optionalUuid, then maps the kind text back to the enum. The enum parsers return nullopt
 * on unknown text so that the camera decoder can raise a format error naming the exact path.
 */
#include "core/monitorrecords.h"

#include "platform/strictjson.h"

namespace tavori {

// With two enumerators, anything that is not go2rtc is written as "direct".
QString rawValue(SourceKind kind) {
    return kind == SourceKind::go2rtc ? QStringLiteral("go2rtc") : QStringLiteral("direct");
}

// Matching is exact and case-sensitive: "Go2rtc", " direct" or empty text all give nullopt.
std::optional<SourceKind> sourceKindFromRaw(const QString& text) {
    if (text == QLatin1String("go2rtc"))
        return SourceKind::go2rtc;
    if (text == QLatin1String("direct"))
        return SourceKind::direct;
    return std::nullopt;
}

// With two enumerators, anything that is not fluid is written as "high".
QString rawValue(StreamQuality quality) {
    return quality == StreamQuality::fluid ? QStringLiteral("fluid") : QStringLiteral("high");
}

std::optional<StreamQuality> streamQualityFromRaw(const QString& text) {
    if (text == QLatin1String("fluid"))
        return StreamQuality::fluid;
    if (text == QLatin1String("high"))
        return StreamQuality::high;
    return std::nullopt;
}

// An absent serverID yields an empty QString for the property rather than any UUID text.
QString CameraSource::serverIDText() const {
    return serverID ? json::uuidText(*serverID) : QString();
}

} // namespace tavori

namespace tavori {

QJsonObject toJson(const MonitorServer& server) {
    return QJsonObject{
        {QStringLiteral("id"), json::uuidText(server.id)}, {QStringLiteral("name"), server.name},
        {QStringLiteral("apiURL"), server.apiURL},         {QStringLiteral("rtspURL"), server.rtspURL},
        {QStringLiteral("username"), server.username},
    };
}

QJsonObject toJson(const CameraSource& camera) {
    QJsonObject object{
        {QStringLiteral("id"), json::uuidText(camera.id)},
        {QStringLiteral("title"), camera.title},
        {QStringLiteral("group"), camera.group},
        {QStringLiteral("enabled"), camera.enabled},
        {QStringLiteral("kind"), rawValue(camera.kind)},
        {QStringLiteral("streamName"), camera.streamName},
        {QStringLiteral("previewStreamName"), camera.previewStreamName},
        {QStringLiteral("directURL"), camera.directURL},
        {QStringLiteral("username"), camera.username},
    };
    // The key is left out rather than written empty, and cameraSourceFromJson reads it back as
    // optional.
    if (camera.serverID)
        object.insert(QStringLiteral("serverID"), json::uuidText(*camera.serverID));
    return object;
}

MonitorServer monitorServerFromJson(const QJsonValue& value, const QString& path) {
    const QJsonObject o = json::object(value, path);
    MonitorServer server;
    server.id = json::requireUuid(o, QStringLiteral("id"));
    server.name = json::requireString(o, QStringLiteral("name"));
    server.apiURL = json::requireString(o, QStringLiteral("apiURL"));
    server.rtspURL = json::requireString(o, QStringLiteral("rtspURL"));
    server.username = json::requireString(o, QStringLiteral("username"));
    return server;
}

CameraSource cameraSourceFromJson(const QJsonValue& value, const QString& path) {
    const QJsonObject o = json::object(value, path);
    CameraSource camera;
    camera.id = json::requireUuid(o, QStringLiteral("id"));
    camera.title = json::requireString(o, QStringLiteral("title"));
    camera.group = json::requireString(o, QStringLiteral("group"));
    camera.enabled = json::requireBool(o, QStringLiteral("enabled"));
    // An unknown kind is reported at the field's own path: with path "cameras[2]", the error names
    // "cameras[2].kind".
    const auto kind = sourceKindFromRaw(json::requireString(o, QStringLiteral("kind")));
    if (!kind)
        throw DecodingError(DecodingError::Kind::format, path + QStringLiteral(".kind"));
    camera.kind = *kind;
    camera.serverID = json::optionalUuid(o, QStringLiteral("serverID"));
    camera.streamName = json::requireString(o, QStringLiteral("streamName"));
    camera.previewStreamName = json::requireString(o, QStringLiteral("previewStreamName"));
    camera.directURL = json::requireString(o, QStringLiteral("directURL"));
    camera.username = json::requireString(o, QStringLiteral("username"));
    return camera;
}

} // namespace tavori
