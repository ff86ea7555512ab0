/*
 * Keeps the simulated NAS's camera catalog. Request bodies become CatalogWrite values, strictly
 * for clients or as any subset for the control channel. CatalogState::write lays one write over
 * the stored entry or over a new default one, picks a stream name, then normalizes and checks the
 * result before storing it. Each accepted write or removal raises the revision, and snapshot and
 * privateView render the entries in list order. A parse failure becomes a 400 Refusal, a rule
 * failure a 422, and removing an unknown id a 404.
 */
#include "catalogstate.h"

#include "core/catalogrecords.h"
#include "core/monitorerror.h"
#include "core/sourcevalidation.h"
#include "platform/strictjson.h"
#include "platform/textrules.h"

#include <QJsonArray>
#include <QSet>

namespace tavori::nassim {

namespace {

// Source addresses must use one of these schemes; the check runs in SourceValidation::url, after
// the camera itself has passed.
const QSet<QString> pullSchemes{"rtsp", "rtsps", "http", "https"};

// The catalog's cameras reach every client's merge as go2rtc cameras of the server that
// answered; checking each write as that camera keeps out whatever a merge would refuse.
CameraSource asClientReadsIt(const CatalogEntry& entry) {
    // Built on the first call only; the camera is checked as if this fixed server, the sole entry
    // in the server list, were its owner.
    static const MonitorServer thisNas{QUuid(QStringLiteral("00000000-0000-4000-8000-000000000001")),
                                       QStringLiteral("NAS"),
                                       QStringLiteral("http://127.0.0.1"),
                                       QStringLiteral("rtsp://127.0.0.1"),
                                       {}};
    // Only the client-visible fields go into the read, so sourceURL takes no part in this check.
    const CatalogCamera read{entry.id,      entry.title,      entry.group,
                             entry.enabled, entry.streamName, entry.previewStreamName};
    return SourceValidation::normalizedCamera(read.asCameraOf(thisNas.id), {thisNas});
}

// Every shape error in a body ends here, so both parsers answer with the same 400 refusal instead
// of letting DecodingError escape.
[[noreturn]] void malformed() {
    throw Refusal{400, QStringLiteral("请求内容格式不正确。")};
}

// A body that is not one JSON object becomes the 400 refusal; malformed never returns, so the
// catch needs no return of its own.
QJsonObject bodyObject(const QByteArray& body) {
    try {
        return json::parseObject(body);
    } catch (const DecodingError&) {
        malformed();
    }
}

// The fields every catalog answer shows; sourceURL is absent here, and privateView adds it
// separately.
QJsonObject publicCamera(const CatalogEntry& entry) {
    return QJsonObject{{"id", json::uuidText(entry.id)}, {"title", entry.title},
                       {"group", entry.group},           {"enabled", entry.enabled},
                       {"streamName", entry.streamName}, {"previewStreamName", entry.previewStreamName}};
}

} // namespace

// A missing member, or a wrong JSON type for any of the six such as "enabled":"yes", refuses the
// whole body, so every member of a returned write is set.
CatalogWrite CatalogWrite::fromClientBody(const QByteArray& body) {
    const QJsonObject object = bodyObject(body);
    CatalogWrite write;
    try {
        write.title = json::requireString(object, "title");
        write.group = json::requireString(object, "group");
        write.enabled = json::requireBool(object, "enabled");
        write.streamName = json::requireString(object, "streamName");
        write.previewStreamName = json::requireString(object, "previewStreamName");
        write.sourceURL = json::requireString(object, "sourceURL");
    } catch (const DecodingError&) {
        malformed();
    }
    return write;
}

CatalogWrite CatalogWrite::fromPartialBody(const QByteArray& body) {
    // An empty or whitespace-only body counts as an empty object, which yields a write with every
    // member absent.
    const QJsonObject object = body.trimmed().isEmpty() ? QJsonObject{} : bodyObject(body);
    CatalogWrite write;
    try {
        // Absent members stay nullopt; a DecodingError from any read turns into the same 400
        // refusal.
        write.title = json::optionalString(object, "title");
        write.group = json::optionalString(object, "group");
        write.enabled = json::optionalBool(object, "enabled");
        write.streamName = json::optionalString(object, "streamName");
        write.previewStreamName = json::optionalString(object, "previewStreamName");
        write.sourceURL = json::optionalString(object, "sourceURL");
    } catch (const DecodingError&) {
        malformed();
    }
    return write;
}

// Linear search. The pointer points into entries, so it is only valid until the list changes;
// write uses it only before changing the list.
const CatalogEntry* CatalogState::find(const QUuid& id) const {
    for (const CatalogEntry& entry : entries) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

// except lets a camera keep its own name, so rewriting a camera with its current stream name does
// not clash with itself.
bool CatalogState::streamNameTaken(const QString& name, const QUuid& except) const {
    for (const CatalogEntry& entry : entries) {
        if (entry.id != except && entry.streamName == name)
            return true;
    }
    return false;
}

// Starts from cam_ plus the first eight characters of the lower-case id, then appends _2, _3 and
// so on until no other camera uses it; if another camera holds cam_1a2b3c4d, the result is
// cam_1a2b3c4d_2.
QString CatalogState::assignStreamName(const QUuid& id) const {
    const QString stem = QStringLiteral("cam_") + json::lowerUuidText(id).left(8);
    QString name = stem;
    for (int n = 2; streamNameTaken(name, id); ++n)
        name = stem + QLatin1Char('_') + QString::number(n);
    return name;
}

std::optional<Refusal> CatalogState::write(const QUuid& id, const CatalogWrite& write) {
    const CatalogEntry* current = find(id);
    // A new camera starts enabled with every text empty, so members the write leaves out take
    // these defaults.
    CatalogEntry next = current ? *current : CatalogEntry{id, {}, {}, true, {}, {}, {}};
    if (write.title)
        next.title = *write.title;
    if (write.group)
        next.group = *write.group;
    if (write.enabled)
        next.enabled = *write.enabled;
    // A given stream name is trimmed, so a blank one counts as empty; an absent one keeps the
    // current name.
    const QString givenStream = write.streamName ? text::trimmed(*write.streamName) : next.streamName;
    if (write.previewStreamName)
        next.previewStreamName = *write.previewStreamName;
    // A blank sourceURL in the write never clears a stored one; hasSource holds if either the
    // write or the camera has an address.
    const QString source = write.sourceURL ? text::trimmed(*write.sourceURL) : QString();
    const bool hasSource = !source.isEmpty() || !next.sourceURL.isEmpty();
    // An explicit stream name wins. Otherwise a camera with a source keeps its existing name or
    // gets an assigned one, so a new camera sent with only a sourceURL gets a cam_ name.
    if (!givenStream.isEmpty())
        next.streamName = givenStream;
    else if (hasSource)
        next.streamName =
            current && !current->streamName.isEmpty() ? current->streamName : assignStreamName(id);
    else
        next.streamName.clear(); // the rules below refuse it
    try {
        // Normalization may rewrite the four visible text fields, so the normalized values are
        // what gets stored.
        const CameraSource camera = asClientReadsIt(next);
        next.title = camera.title;
        next.group = camera.group;
        next.streamName = camera.streamName;
        next.previewStreamName = camera.previewStreamName;
        if (!source.isEmpty()) {
            // The address is checked only after the camera passes; a MonitorError from either
            // check becomes a 422 carrying its description.
            SourceValidation::url(source, pullSchemes, QStringLiteral("视频地址"));
            next.sourceURL = source; // an empty one keeps the source the camera has
        }
    } catch (const MonitorError& error) {
        return Refusal{422, error.errorDescription()};
    }
    // Checked after normalization, because normalizing may change the name that has to be unique.
    if (streamNameTaken(next.streamName, id))
        return Refusal{422, QStringLiteral("流名称已被其他摄像头使用。")};

    // Nothing has changed entries since find, so current's offset from the start of the data is
    // the index to overwrite.
    if (current)
        entries[current - entries.constData()] = next;
    else
        entries.append(next);
    // Raised only on success, so a refused write leaves the revision as it was.
    ++revision;
    return std::nullopt;
}

// An unknown id gives a 404 and leaves the revision unchanged.
std::optional<Refusal> CatalogState::remove(const QUuid& id) {
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].id == id) {
            entries.removeAt(i);
            ++revision;
            return std::nullopt;
        }
    }
    return Refusal{404, QStringLiteral("摄像头不存在。")};
}

// Entries appear in list order: new cameras at the end, rewritten ones in their old place.
QJsonObject CatalogState::snapshot() const {
    QJsonArray cameras;
    for (const CatalogEntry& entry : entries)
        cameras.append(publicCamera(entry));
    return QJsonObject{{"revision", revision}, {"cameras", cameras}};
}

QJsonObject CatalogState::privateView() const {
    QJsonArray cameras;
    for (const CatalogEntry& entry : entries) {
        QJsonObject camera = publicCamera(entry);
        camera.insert("sourceURL", entry.sourceURL);
        cameras.append(camera);
    }
    return QJsonObject{{"revision", revision}, {"cameras", cameras}};
}

} // namespace tavori::nassim
