/*
 * Converts between the NAS catalog's JSON and the app's records. fromJson decodes a whole answer
 * into a CatalogSnapshot, toJson writes one camera mutation as the body of a write, and asCameraOf
 * turns a decoded entry into the CameraSource the rest of the client works with.
 */
#include "core/catalogrecords.h"

#include "platform/orderedjson.h"
#include "platform/strictjson.h"

namespace tavori {

CatalogSnapshot CatalogSnapshot::fromJson(const QByteArray& body) {
    const QJsonObject root = json::parseObject(body);
    CatalogSnapshot snapshot;
    snapshot.revision = json::requireInt(root, QStringLiteral("revision"));
    const QJsonArray cameras = json::requireArray(root, QStringLiteral("cameras"));
    // Every entry must carry all six fields with the right types; a single bad camera fails the
    // whole snapshot rather than being skipped, because the decoding is strict.
    for (qsizetype i = 0; i < cameras.size(); ++i) {
        const QString path = QStringLiteral("cameras[%1]").arg(i);
        const QJsonObject o = json::object(cameras.at(i), path);
        CatalogCamera camera;
        camera.id = json::requireUuid(o, QStringLiteral("id"));
        camera.title = json::requireString(o, QStringLiteral("title"));
        camera.group = json::requireString(o, QStringLiteral("group"));
        camera.enabled = json::requireBool(o, QStringLiteral("enabled"));
        camera.streamName = json::requireString(o, QStringLiteral("streamName"));
        camera.previewStreamName = json::requireString(o, QStringLiteral("previewStreamName"));
        snapshot.cameras.append(camera);
    }
    return snapshot;
}

// The keys are written in the struct's field order, and sourceURL is always sent, even when it is
// empty text.
QByteArray CatalogMutation::toJson() const {
    return json::orderedObject({{"title", json::valueText(title)},
                                {"group", json::valueText(group)},
                                {"enabled", json::valueText(enabled)},
                                {"streamName", json::valueText(streamName)},
                                {"previewStreamName", json::valueText(previewStreamName)},
                                {"sourceURL", json::valueText(sourceURL)}});
}

CameraSource CatalogCamera::asCameraOf(const QUuid& serverID) const {
    CameraSource camera;
    camera.id = id;
    camera.title = title;
    camera.group = group;
    camera.enabled = enabled;
    // A catalog entry has no kind or server of its own, so the kind is always go2rtc and the
    // server is whichever one the caller names; every other field carries over unchanged.
    camera.kind = SourceKind::go2rtc;
    camera.serverID = serverID;
    camera.streamName = streamName;
    camera.previewStreamName = previewStreamName;
    return camera;
}

} // namespace tavori
