#include "catalogstate.h"

#include "strictjson.h"

#include <QJsonArray>
#include <QSet>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace tavori::nassim {

namespace {

// The clients' reading rules for titles, groups and stream names: trimmed text, lengths
// in user-perceived characters, no line breaks in stream names.
qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

bool holdsLineBreak(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; start = end, end = finder.toNextBoundary()) {
        const char32_t first = QStringView(text).mid(start, end - start).toUcs4().value(0);
        switch (first) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            break;
        }
    }
    return false;
}

bool validStreamName(const QString& name) {
    return graphemeCount(name) <= 256 && !holdsLineBreak(name);
}

bool pullableAddress(const QString& text) {
    for (const QChar c : text) {
        if (c.isSpace())
            return false;
    }
    const QUrl url = QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode);
    static const QSet<QString> schemes{"rtsp", "rtsps", "http", "https"};
    return url.isValid() && schemes.contains(url.scheme().toLower()) && !url.host().isEmpty();
}

[[noreturn]] void malformed() {
    throw Refusal{400, QStringLiteral("请求内容格式不正确。")};
}

QJsonObject bodyObject(const QByteArray& body) {
    try {
        return json::parseObject(body);
    } catch (const DecodingError&) {
        malformed();
    }
}

QJsonObject publicCamera(const CatalogEntry& entry) {
    return QJsonObject{{"id", json::uuidText(entry.id)}, {"title", entry.title},
                       {"group", entry.group},           {"enabled", entry.enabled},
                       {"streamName", entry.streamName}, {"previewStreamName", entry.previewStreamName}};
}

} // namespace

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
    const QJsonObject object = body.trimmed().isEmpty() ? QJsonObject{} : bodyObject(body);
    CatalogWrite write;
    try {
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

const CatalogEntry* CatalogState::find(const QUuid& id) const {
    for (const CatalogEntry& entry : entries) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

bool CatalogState::streamNameTaken(const QString& name, const QUuid& except) const {
    for (const CatalogEntry& entry : entries) {
        if (entry.id != except && entry.streamName == name)
            return true;
    }
    return false;
}

QString CatalogState::assignStreamName(const QUuid& id) const {
    const QString stem = QStringLiteral("cam_") + json::lowerUuidText(id).left(8);
    QString name = stem;
    for (int n = 2; streamNameTaken(name, id); ++n)
        name = stem + QLatin1Char('_') + QString::number(n);
    return name;
}

std::optional<Refusal> CatalogState::write(const QUuid& id, const CatalogWrite& write) {
    const CatalogEntry* current = find(id);
    CatalogEntry next = current ? *current : CatalogEntry{id, {}, {}, true, {}, {}, {}};
    if (write.title)
        next.title = *write.title;
    if (write.group)
        next.group = *write.group;
    if (write.enabled)
        next.enabled = *write.enabled;
    const QString givenStream = write.streamName ? write.streamName->trimmed() : next.streamName;
    if (write.previewStreamName)
        next.previewStreamName = *write.previewStreamName;
    const QString source = write.sourceURL ? write.sourceURL->trimmed() : QString();

    next.title = next.title.trimmed();
    next.group = next.group.trimmed();
    next.previewStreamName = next.previewStreamName.trimmed();
    if (next.title.isEmpty())
        return Refusal{422, QStringLiteral("请填写摄像头名称。")};
    if (graphemeCount(next.title) > 80)
        return Refusal{422, QStringLiteral("摄像头名称不能超过 80 个字。")};
    if (graphemeCount(next.group) > 60)
        return Refusal{422, QStringLiteral("分组名称不能超过 60 个字。")};
    if (!source.isEmpty()) {
        if (!pullableAddress(source))
            return Refusal{422, QStringLiteral("源地址格式不正确。")};
        next.sourceURL = source; // an empty one keeps the source the camera has
    }
    if (!givenStream.isEmpty())
        next.streamName = givenStream;
    else if (!next.sourceURL.isEmpty())
        next.streamName =
            current && !current->streamName.isEmpty() ? current->streamName : assignStreamName(id);
    else
        return Refusal{422, QStringLiteral("请填写高清流名称。")};
    if (!validStreamName(next.streamName) || !validStreamName(next.previewStreamName))
        return Refusal{422, QStringLiteral("流名称格式不正确。")};
    if (streamNameTaken(next.streamName, id))
        return Refusal{422, QStringLiteral("流名称已被其他摄像头使用。")};

    if (current)
        entries[current - entries.constData()] = next;
    else
        entries.append(next);
    ++revision;
    return std::nullopt;
}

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
