/*
 * Runs the simulated NAS. The "api" and "alt" listeners both serve the catalog API, a third
 * listener serves the control channel guarded by a token, and an optional RtspCameras object
 * serves the streams. Every API request goes through handleApi, which logs it and lets the first
 * matching test fault change or replace the answer; otherwise apiAnswer handles credentials, the
 * base path and routing. Catalog changes made through either channel go through CatalogState and
 * then catalogChanged re-mounts the RTSP streams. Control calls edit the same config_, catalog_,
 * faults_ and log_ that the API uses, and reset() restores them from the state captured at
 * construction.
 */
#include "nassimulator.h"

#include "platform/orderedjson.h"
#include "platform/strictjson.h"
#include "rtspcameras.h"

#include <QFile>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace tavori::nassim {

namespace {

// When the log grows past this size, the oldest entry is dropped with each new one.
constexpr qsizetype maxLogEntries = 10000;

WireAnswer jsonAnswer(int status, const QJsonObject& object) {
    return {status, {{"Content-Type", "application/json; charset=utf-8"}}, json::compact(object)};
}

WireAnswer errorAnswer(int status, const QString& message) {
    return jsonAnswer(status, QJsonObject{{"error", message}});
}

WireAnswer methodNotAllowed(QByteArray allow) {
    WireAnswer answer = errorAnswer(405, QStringLiteral("不支持的请求方法。"));
    answer.headers.append({"Allow", allow});
    return answer;
}

QString randomToken() {
    // 16 random bytes become a 32-character hex token.
    QByteArray bytes(16, Qt::Uninitialized);
    for (char& b : bytes)
        b = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

std::optional<qint64> parseRevision(const QByteArray& text) {
    QByteArray digits = text.trimmed();
    // A quoted value such as "7" (an ETag-like form) and a bare 7 both read as revision 7. Empty
    // or non-numeric text gives no value, which the caller turns into 400.
    if (digits.size() >= 2 && digits.startsWith('"') && digits.endsWith('"'))
        digits = digits.mid(1, digits.size() - 2);
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok || digits.isEmpty())
        return std::nullopt;
    return value;
}

// Main streams are listed first and previews after, each name only once. A preview name that
// matches an earlier stream name is skipped, and so is an empty preview name.
QList<Mount> mountsOf(const CatalogState& catalog) {
    QList<Mount> mounts;
    QSet<QString> seen;
    for (const CatalogEntry& entry : catalog.entries) {
        if (!seen.contains(entry.streamName)) {
            seen.insert(entry.streamName);
            mounts.append({entry.streamName, false, entry.title});
        }
    }
    for (const CatalogEntry& entry : catalog.entries) {
        if (!entry.previewStreamName.isEmpty() && !seen.contains(entry.previewStreamName)) {
            seen.insert(entry.previewStreamName);
            mounts.append({entry.previewStreamName, true, entry.title});
        }
    }
    return mounts;
}

CatalogEntry seedCamera(const QJsonObject& object) {
    CatalogEntry entry;
    entry.id = json::requireUuid(object, "id");
    entry.title = json::requireString(object, "title");
    entry.group = json::optionalString(object, "group").value_or(QString());
    entry.enabled = json::optionalBool(object, "enabled").value_or(true);
    entry.streamName = json::optionalString(object, "streamName").value_or(QString());
    entry.previewStreamName = json::optionalString(object, "previewStreamName").value_or(QString());
    entry.sourceURL = json::optionalString(object, "sourceURL").value_or(QString());
    return entry;
}

} // namespace

// A rule a test posts to change the answers to matching API requests. handleApi consumes it
// through takeFault, and it counts down unless it is sticky.
struct NasSimulator::Fault {
    int id = 0;
    QByteArray method; // empty = any
    QByteArray path;   // empty = any; a trailing "*" matches a prefix
    QString listener;  // empty = any
    int remaining = 1; // -1 = until cleared
    std::optional<int> status;
    HeaderList headers;
    std::optional<QByteArray> body;
    Delivery delivery;
    bool apply = true;
    QJsonObject source; // as the test posted it, for GET /faults

    bool matches(const WireRequest& request, const QString& on) const {
        if (!method.isEmpty() && method != request.method)
            return false;
        if (!listener.isEmpty() && listener != on)
            return false;
        if (path.isEmpty())
            return true;
        if (path.endsWith('*'))
            return request.path.startsWith(path.chopped(1));
        return request.path == path;
    }
};

// One API request as received, with the status actually sent and the fault, if any, that shaped
// it.
struct NasSimulator::LogEntry {
    qint64 seq = 0;
    qint64 connection = 0;
    QString listener;
    WireRequest request;
    int status = 0; // 0 = no answer was sent
    int fault = 0;  // id of the fault that shaped the answer, 0 = none

    // The body appears both as UTF-8 text and as Base64, so tests can read binary bodies exactly.
    // "fault" is null when no fault applied.
    QJsonObject toJson() const {
        QJsonArray headers;
        for (const auto& [name, value] : request.headers)
            headers.append(QJsonArray{QString::fromLatin1(name), QString::fromUtf8(value)});
        return QJsonObject{{"seq", seq},
                           {"connection", connection},
                           {"listener", listener},
                           {"method", QString::fromLatin1(request.method)},
                           {"target", QString::fromUtf8(request.target)},
                           {"path", QString::fromUtf8(request.path)},
                           {"headers", headers},
                           {"body", QString::fromUtf8(request.body)},
                           {"bodyBase64", QString::fromLatin1(request.body.toBase64())},
                           {"status", status},
                           {"fault", fault == 0 ? QJsonValue() : QJsonValue(fault)}};
    }
};

// Only keys present in the seed change the config. Any decoding error becomes a ConfigError naming
// the JSON path that failed.
void applySeedFile(const QString& path, SimulatorConfig& config) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError("cannot read the seed file " + path.toStdString());
    try {
        const QJsonObject seed = json::parseObject(file.readAll());
        if (auto user = json::optionalString(seed, "user"))
            config.user = *user;
        if (auto password = json::optionalString(seed, "password"))
            config.password = *password;
        if (auto open = json::optionalBool(seed, "open"))
            config.open = *open;
        if (auto revision = json::optionalInt(seed, "revision"))
            config.revision = *revision;
        if (auto version = json::optionalString(seed, "version"))
            config.version = *version;
        if (seed.contains("cameras")) {
            for (const QJsonValue& camera : json::requireArray(seed, "cameras"))
                config.cameras.append(seedCamera(json::object(camera, "cameras[]")));
        }
    } catch (const DecodingError& error) {
        throw ConfigError("the seed file does not read: " + error.path.toStdString());
    }
}

// Seeded cameras obey the same rules as written ones.
void checkSeedCameras(SimulatorConfig& config) {
    CatalogState check;
    for (const CatalogEntry& camera : config.cameras) {
        if (check.find(camera.id))
            throw ConfigError("the seed lists a camera id twice: " + json::uuidText(camera.id).toStdString());
        CatalogWrite write{camera.title,     camera.group,  camera.streamName, camera.previewStreamName,
                           camera.sourceURL, camera.enabled};
        if (const auto refusal = check.write(camera.id, write))
            throw ConfigError("seed camera " + json::uuidText(camera.id).toStdString() + ": " +
                              refusal->message.toStdString());
    }
    config.cameras = check.entries;
}

NasSimulator::NasSimulator(SimulatorConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
    // The token is filled in before initial_ is taken, so reset() keeps the same token for the
    // life of the process.
    if (config_.controlToken.isEmpty())
        config_.controlToken = randomToken();
    checkSeedCameras(config_);
    initial_ = config_;
    catalog_.revision = config_.revision;
    catalog_.entries = config_.cameras;
}

NasSimulator::~NasSimulator() = default;

void NasSimulator::start() {
    const auto listen = [](QTcpServer& server, quint16 port, const char* what) {
        if (!server.listen(QHostAddress::LocalHost, port))
            throw ConfigError(std::string("cannot listen for ") + what + " on 127.0.0.1:" +
                              std::to_string(port) + ": " + server.errorString().toStdString());
    };
    listen(api_, config_.apiPort, "the API");
    listen(alt_, config_.altPort, "the second origin");
    listen(control_, config_.controlPort, "the control channel");
    accept(api_, QStringLiteral("api"));
    accept(alt_, QStringLiteral("alt"));
    // Control connections bypass handleApi, so control calls are never logged and faults never
    // touch them.
    connect(&control_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = control_.nextPendingConnection()) {
            new HttpConnection(
                socket,
                [this](HttpConnection* connection, const WireRequest& request) {
                    connection->answer(controlAnswer(request));
                },
                this);
        }
    });
    // The RTSP cameras start with the current credentials and one mount for each stream name in
    // the catalog.
    if (config_.rtsp) {
        rtsp_ = std::make_unique<RtspCameras>(config_.rtspPort, config_.size, config_.previewSize,
                                              config_.fps, config_.picture);
        rtsp_->setCredentials(config_.open, config_.user, config_.password);
        rtsp_->setMounts(mountsOf(catalog_));
        rtsp_->start();
    }
}

quint16 NasSimulator::rtspPort() const {
    return rtsp_ ? rtsp_->port() : 0;
}

QString NasSimulator::readyLine() const {
    // An empty base path shows as "/", so the line always has six fields.
    return QStringLiteral("nas-sim api=%1 alt=%2 rtsp=%3 control=%4 token=%5 base=%6")
        .arg(apiPort())
        .arg(altPort())
        .arg(rtspPort())
        .arg(controlPort())
        .arg(config_.controlToken, config_.basePath.isEmpty() ? QStringLiteral("/") : config_.basePath);
}

void NasSimulator::accept(QTcpServer& server, const QString& listener) {
    // The listener name given here is what the log records and what a fault's "listener" field is
    // compared with.
    connect(&server, &QTcpServer::newConnection, this, [this, &server, listener] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            new HttpConnection(
                socket,
                [this, listener](HttpConnection* connection, const WireRequest& request) {
                    handleApi(connection, request, listener);
                },
                this);
        }
    });
}

// The first matching fault in posting order wins. Its count falls by one, and it is removed when
// it reaches zero; a sticky fault (-1) stays. Example: with times 2, the first match leaves 1 and
// the second match removes it.
std::shared_ptr<NasSimulator::Fault> NasSimulator::takeFault(const WireRequest& request,
                                                             const QString& listener) {
    for (qsizetype i = 0; i < faults_.size(); ++i) {
        std::shared_ptr<Fault> fault = faults_[i];
        if (!fault->matches(request, listener))
            continue;
        if (fault->remaining > 0 && --fault->remaining == 0)
            faults_.removeAt(i);
        return fault;
    }
    return nullptr;
}

void NasSimulator::handleApi(HttpConnection* connection, const WireRequest& request,
                             const QString& listener) {
    LogEntry entry{nextSeq_++, connection->serial(), listener, request, 0, 0};
    const std::shared_ptr<Fault> fault = takeFault(request, listener);
    WireAnswer answer;
    // A fault with apply false skips the real handler entirely, so no catalog write happens and
    // the answer starts as an empty 200.
    if (!fault || fault->apply)
        answer = apiAnswer(request);
    Delivery delivery;
    if (fault) {
        entry.fault = fault->id;
        if (fault->status)
            answer.status = *fault->status;
        // A fault body replaces the handler's body and drops all of its headers, including
        // Content-Type. The fault carries its own Content-Type, added when it was posted.
        if (fault->body) {
            answer.body = *fault->body;
            answer.headers.clear();
        }
        // Each fault header replaces every handler header of the same name, ignoring case, instead
        // of adding a second copy.
        for (const auto& header : fault->headers) {
            answer.headers.removeIf(
                [&](const auto& h) { return h.first.compare(header.first, Qt::CaseInsensitive) == 0; });
            answer.headers.append(header);
        }
        if (!fault->apply && !fault->status && !fault->body)
            answer.status = 200;
        delivery = fault->delivery;
    }
    // The log records status 0 when nothing will be sent: a cut before the answer, or an answer
    // held until the peer gives up.
    entry.status = delivery.cut == Delivery::Cut::beforeAnswer || delivery.delayMs < 0 ? 0 : answer.status;
    log_.append(entry);
    if (log_.size() > maxLogEntries)
        log_.removeFirst();
    connection->answer(answer, delivery);
}

bool NasSimulator::authorized(const WireRequest& request) const {
    // An open server accepts any request, with or without credentials.
    if (config_.open)
        return true;
    const QByteArray value = request.header("Authorization");
    // The scheme is matched without regard to case; the decoding is strict Base64, and a bad
    // encoding counts as unauthorized.
    if (!value.left(6).toLower().startsWith("basic "))
        return false;
    const auto decoded =
        QByteArray::fromBase64Encoding(value.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    const QByteArray pair = *decoded;
    const qsizetype colon = pair.indexOf(':');
    if (colon < 0)
        return false;
    // The split is at the first colon, so a password may itself contain colons.
    return pair.left(colon) == config_.user.toUtf8() && pair.mid(colon + 1) == config_.password.toUtf8();
}

WireAnswer NasSimulator::apiAnswer(const WireRequest& request) {
    if (!authorized(request)) {
        WireAnswer answer = errorAnswer(config_.authFailure, QStringLiteral("用户名或密码错误。"));
        // With 403, or with the challenge switched off, the refusal carries no WWW-Authenticate
        // header.
        if (config_.authFailure == 401 && config_.challenge)
            answer.headers.append({QByteArrayLiteral("WWW-Authenticate"),
                                   QByteArrayLiteral("Basic realm=\"nas-sim\", charset=\"UTF-8\"")});
        return answer;
    }
    QByteArray path = request.path;
    if (!config_.basePath.isEmpty()) {
        const QByteArray base = config_.basePath.toUtf8();
        // With base "/nas", "/nas/api" becomes "/api", while "/nas" alone and "/other/api" get
        // 404.
        if (!path.startsWith(base + '/'))
            return errorAnswer(404, QStringLiteral("未找到。"));
        path = path.mid(base.size());
    }
    if (path == "/api") {
        if (request.method != "GET")
            return methodNotAllowed("GET");
        return jsonAnswer(
            200, QJsonObject{{"version", config_.version},
                             {"rtsp", QJsonObject{{"listen", QStringLiteral(":%1").arg(rtspPort())}}}});
    }
    if (path == "/api/catalog") {
        if (request.method != "GET")
            return methodNotAllowed("GET");
        return jsonAnswer(200, catalog_.snapshot());
    }
    if (path.startsWith("/api/catalog/")) {
        if (request.method != "PUT" && request.method != "DELETE")
            return methodNotAllowed("PUT, DELETE");
        // 13 is the length of "/api/catalog/", so what remains is the camera id text.
        return catalogWrite(request, path.mid(13));
    }
    return errorAnswer(404, QStringLiteral("未找到。"));
}

// The checks run in a fixed order: a malformed id gives 404, a missing If-Match 428, an unreadable
// If-Match 400, and a stale revision 409. Only then is the body read and the write attempted.
// Example: with the catalog at revision 5, If-Match "4" gets 409.
WireAnswer NasSimulator::catalogWrite(const WireRequest& request, const QByteArray& rest) {
    const auto id = json::parseUuid(QString::fromUtf8(rest));
    if (!id)
        return errorAnswer(404, QStringLiteral("摄像头不存在。"));
    if (!request.hasHeader("If-Match"))
        return errorAnswer(428, QStringLiteral("缺少 If-Match 请求头。"));
    const auto expected = parseRevision(request.header("If-Match"));
    if (!expected)
        return errorAnswer(400, QStringLiteral("If-Match 请求头格式不正确。"));
    if (*expected != catalog_.revision)
        return errorAnswer(409, QStringLiteral("配置已被其他客户端修改。"));
    std::optional<Refusal> refusal;
    try {
        refusal = request.method == "PUT" ? catalog_.write(*id, CatalogWrite::fromClientBody(request.body))
                                          : catalog_.remove(*id);
    } catch (const Refusal& bad) {
        refusal = bad;
    }
    if (refusal)
        return errorAnswer(refusal->status, refusal->message);
    catalogChanged();
    return jsonAnswer(200, catalog_.snapshot());
}

// The RTSP mounts are rebuilt from the whole catalog, so streams follow added, renamed and removed
// cameras.
void NasSimulator::catalogChanged() {
    if (rtsp_)
        rtsp_->setMounts(mountsOf(catalog_));
}

// Catalog, auth, faults and log all return to their start-up state, and stalled or dropped streams
// resume. nextSeq_ and nextFaultId_ are left alone, so log sequence numbers and fault ids keep
// rising across resets.
void NasSimulator::reset() {
    config_ = initial_;
    catalog_.revision = config_.revision;
    catalog_.entries = config_.cameras;
    faults_.clear();
    log_.clear();
    if (rtsp_) {
        rtsp_->setCredentials(config_.open, config_.user, config_.password);
        rtsp_->resumeAll();
        rtsp_->setMounts(mountsOf(catalog_));
    }
}

// Each fault is shown as the test posted it, plus its id and remaining count; -1 marks a sticky
// fault.
QJsonArray NasSimulator::faultsJson() const {
    QJsonArray list;
    for (const auto& fault : faults_) {
        QJsonObject object = fault->source;
        object.insert("id", fault->id);
        object.insert("remaining", fault->remaining);
        list.append(object);
    }
    return list;
}

namespace {

// A missing or null key means 0. A negative number means -1, which holds the answer or stalls the
// body. Any other value is capped at one day and turned into milliseconds, so 0.25 becomes 250.
int seconds(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return 0;
    if (!value.isDouble())
        throw Refusal{400, QStringLiteral("%1 must be a number of seconds").arg(QLatin1String(key))};
    const double s = value.toDouble();
    return s < 0 ? -1 : static_cast<int>(qMin(s, 86400.0) * 1000);
}

// A missing or null key gives empty text, which callers read as "not set". Any type other than
// text is refused with 400.
QString text(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isString())
        throw Refusal{400, QStringLiteral("%1 must be text").arg(QLatin1String(key))};
    return value.toString();
}

} // namespace

WireAnswer NasSimulator::controlAnswer(const WireRequest& request) {
    // The token is checked before anything else, so every control call without the right
    // X-Control-Token gets 403.
    if (request.header("X-Control-Token") != config_.controlToken.toUtf8())
        return errorAnswer(403, QStringLiteral("missing or wrong X-Control-Token"));
    const QString path = QString::fromUtf8(request.path);
    // The query is the part after the path and its "?": "/log?since=5" yields "since=5". Without a
    // query this is empty.
    const QUrlQuery query(QString::fromUtf8(request.target.mid(request.path.size() + 1)));
    const QByteArray& method = request.method;
    // An empty or blank body counts as an empty object. A body that is not a JSON object raises a
    // Refusal, which the catch below turns into 400.
    const auto bodyObject = [&request] {
        if (request.body.trimmed().isEmpty())
            return QJsonObject{};
        try {
            return json::parseObject(request.body);
        } catch (const DecodingError&) {
            throw Refusal{400, QStringLiteral("the body is not a JSON object")};
        }
    };
    try {
        if (path == "/state" && method == "GET") {
            QJsonObject state = catalog_.privateView();
            state.insert("user", config_.user);
            state.insert("open", config_.open);
            return jsonAnswer(200, state);
        }
        if (path == "/reset" && method == "POST") {
            reset();
            return jsonAnswer(200, catalog_.privateView());
        }
        if (path == "/revision" && method == "POST") {
            const QJsonObject body = bodyObject();
            try {
                // The revision is set directly, with no If-Match check, so a test can make a
                // client's next write stale.
                catalog_.revision = json::requireInt(body, "revision");
            } catch (const DecodingError&) {
                throw Refusal{400, QStringLiteral("expected {\"revision\": integer}")};
            }
            return jsonAnswer(200, catalog_.snapshot());
        }
        if (path == "/revision/bump" && method == "POST") {
            ++catalog_.revision;
            return jsonAnswer(200, catalog_.snapshot());
        }
        // Control writes use the partial-body form and skip the If-Match check, but the catalog
        // still checks its own rules.
        if (path.startsWith("/cameras/")) {
            const auto id = json::parseUuid(path.mid(9));
            if (!id)
                return errorAnswer(404, QStringLiteral("not a camera id"));
            std::optional<Refusal> refusal;
            if (method == "PUT")
                refusal = catalog_.write(*id, CatalogWrite::fromPartialBody(request.body));
            else if (method == "DELETE")
                refusal = catalog_.remove(*id);
            else
                return methodNotAllowed("PUT, DELETE");
            if (refusal)
                return errorAnswer(refusal->status, refusal->message);
            catalogChanged();
            return jsonAnswer(200, catalog_.privateView());
        }
        if (path == "/auth" && method == "POST") {
            const QJsonObject body = bodyObject();
            try {
                // Fields left out of the body keep their current values, so a partial update
                // changes only what it names.
                config_.user = json::optionalString(body, "user").value_or(config_.user);
                config_.password = json::optionalString(body, "password").value_or(config_.password);
                config_.open = json::optionalBool(body, "open").value_or(config_.open);
                config_.challenge = json::optionalBool(body, "challenge").value_or(config_.challenge);
                const qint64 failure = json::optionalInt(body, "failureStatus").value_or(config_.authFailure);
                if (failure != 401 && failure != 403)
                    throw Refusal{400, QStringLiteral("failureStatus is 401 or 403")};
                config_.authFailure = static_cast<int>(failure);
            } catch (const DecodingError&) {
                throw Refusal{400, QStringLiteral("expected user, password, open, challenge, failureStatus")};
            }
            // RTSP follows the new credentials too, so HTTP and RTSP always share one login.
            if (rtsp_)
                rtsp_->setCredentials(config_.open, config_.user, config_.password);
            return jsonAnswer(200, QJsonObject{{"user", config_.user},
                                               {"open", config_.open},
                                               {"challenge", config_.challenge},
                                               {"failureStatus", config_.authFailure}});
        }
        if (path == "/log") {
            if (method == "DELETE") {
                log_.clear();
                return jsonAnswer(200, QJsonObject{{"requests", QJsonArray{}}});
            }
            if (method != "GET")
                return methodNotAllowed("GET, DELETE");
            // A missing or non-numeric "since" reads as 0, which returns the whole log. Passing
            // the last seq seen returns only newer entries.
            const qint64 since = query.queryItemValue("since").toLongLong();
            QJsonArray requests;
            for (const LogEntry& entry : log_) {
                if (entry.seq > since)
                    requests.append(entry.toJson());
            }
            return jsonAnswer(200, QJsonObject{{"requests", requests}});
        }
        if (path == "/faults") {
            if (method == "DELETE") {
                faults_.clear();
                return jsonAnswer(200, QJsonObject{{"faults", QJsonArray{}}});
            }
            if (method == "GET")
                return jsonAnswer(200, QJsonObject{{"faults", faultsJson()}});
            if (method != "POST")
                return methodNotAllowed("GET, POST, DELETE");
            const QJsonObject body = bodyObject();
            auto fault = std::make_shared<Fault>();
            fault->source = body;
            fault->method = text(body, "method").toUtf8();
            fault->path = text(body, "path").toUtf8();
            fault->listener = text(body, "listener");
            // A sticky fault applies until cleared, whatever "times" says; otherwise "times"
            // defaults to one use.
            const bool sticky = body.value("sticky").toBool(false);
            const int times = body.value("times").toInt(1);
            if (times < 1)
                throw Refusal{400, QStringLiteral("times must be at least 1")};
            fault->remaining = sticky ? -1 : times;
            if (body.contains("status")) {
                // A non-numeric status reads as -1 and is refused, so only 100 to 999 passes.
                const int status = body.value("status").toInt(-1);
                if (status < 100 || status > 999)
                    throw Refusal{400, QStringLiteral("status must be a three-digit number")};
                fault->status = status;
            }
            const QJsonValue headers = body.value("headers");
            if (!headers.isUndefined() && !headers.isNull()) {
                if (!headers.isObject())
                    throw Refusal{400, QStringLiteral("headers must be an object of texts")};
                const QJsonObject h = headers.toObject();
                for (auto it = h.begin(); it != h.end(); ++it) {
                    if (!it->isString())
                        throw Refusal{400, QStringLiteral("headers must be an object of texts")};
                    fault->headers.append({it.key().toUtf8(), it->toString().toUtf8()});
                }
            }
            // A redirect sets 302 unless the fault already has a status, and adds a Location
            // header after any headers given.
            const QString redirect = text(body, "redirect");
            if (!redirect.isEmpty()) {
                if (!fault->status)
                    fault->status = 302;
                fault->headers.append({"Location", redirect.toUtf8()});
            }
            bool jsonBody = false;
            // Only one body source is used, in this order of preference: body, then bodyBase64,
            // then json.
            if (body.contains("body")) {
                fault->body = text(body, "body").toUtf8();
            } else if (body.contains("bodyBase64")) {
                fault->body = QByteArray::fromBase64(text(body, "bodyBase64").toLatin1());
            } else if (body.contains("json")) {
                fault->body = json::valueText(body.value("json"));
                jsonBody = true;
            }
            // A body with no Content-Type among the fault's headers gets JSON or plain text as its
            // type, depending on where the body came from.
            if (fault->body &&
                std::none_of(fault->headers.begin(), fault->headers.end(), [](const auto& header) {
                    return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
                })) {
                fault->headers.append({QByteArrayLiteral("Content-Type"),
                                       jsonBody ? QByteArrayLiteral("application/json; charset=utf-8")
                                                : QByteArrayLiteral("text/plain; charset=utf-8")});
            }
            fault->delivery.delayMs = seconds(body, "delay");
            fault->delivery.bodyPauseMs = seconds(body, "bodyPause");
            const QString close = text(body, "close");
            if (close == "beforeAnswer")
                fault->delivery.cut = Delivery::Cut::beforeAnswer;
            else if (close == "afterHeaders")
                fault->delivery.cut = Delivery::Cut::afterHeaders;
            else if (close == "midBody")
                fault->delivery.cut = Delivery::Cut::midBody;
            else if (!close.isEmpty())
                throw Refusal{400, QStringLiteral("close is beforeAnswer, afterHeaders or midBody")};
            // A fault that sets a status or a body, or closes before answering, by default keeps
            // the real handler from running. Delays, pauses and header-only faults by default let
            // it run. An explicit "apply" overrides either default.
            const bool replaces =
                fault->status || fault->body || fault->delivery.cut == Delivery::Cut::beforeAnswer;
            const QJsonValue apply = body.value("apply");
            if (!apply.isUndefined() && !apply.isBool())
                throw Refusal{400, QStringLiteral("apply must be true or false")};
            fault->apply = apply.isBool() ? apply.toBool() : !replaces;
            fault->id = nextFaultId_++;
            faults_.append(fault);
            return jsonAnswer(200, QJsonObject{{"id", fault->id}});
        }
        if (path == "/streams" && method == "GET")
            return jsonAnswer(200, QJsonObject{{"streams", rtsp_ ? rtsp_->status() : QJsonArray{}}});
        // The rest after "/streams/" is the stream name followed by the action, as in
        // "/streams/cam1/stall".
        if (path.startsWith("/streams/") && method == "POST")
            return streamControl(request, path.mid(9));
    } catch (const Refusal& refusal) {
        return errorAnswer(refusal.status, refusal.message);
    }
    return errorAnswer(404, QStringLiteral("no such control call"));
}

WireAnswer NasSimulator::streamControl(const WireRequest&, const QString& rest) {
    // The split is at the last slash, and the name is percent-decoded, so a name containing "/"
    // can be sent encoded. A missing or empty name gets 404.
    const qsizetype slash = rest.lastIndexOf('/');
    if (slash <= 0)
        return errorAnswer(404, QStringLiteral("no such control call"));
    const QString name = QUrl::fromPercentEncoding(rest.left(slash).toUtf8());
    const QString action = rest.mid(slash + 1);
    if (!rtsp_)
        return errorAnswer(404, QStringLiteral("RTSP is off"));
    RtspCameras::Action what;
    if (action == "stall")
        what = RtspCameras::Action::stall;
    else if (action == "drop")
        what = RtspCameras::Action::drop;
    else if (action == "resume")
        what = RtspCameras::Action::resume;
    else
        return errorAnswer(404, QStringLiteral("the action is stall, drop or resume"));
    // A false return from the cameras is taken to mean no stream has this name, and it is answered
    // with 404.
    if (!rtsp_->control(name, what))
        return errorAnswer(404, QStringLiteral("no such stream"));
    return jsonAnswer(200, QJsonObject{{"streams", rtsp_->status()}});
}

} // namespace tavori::nassim
