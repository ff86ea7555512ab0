/*
 * Fetches and changes the NAS camera catalog over an HTTP session and turns answers into checked
 * catalog snapshots. request routes and normalizes the server, builds the api/catalog URL (with a
 * camera id when given), and adds Basic authorization, an If-Match revision for conditional writes
 * and a JSON body for mutations. It maps failing statuses to MonitorError kinds, and it passes
 * successful bodies to decodeAnswer, which rejects negative revisions and repeated ids or stream
 * names.
 */
#include "core/cameracatalogclient.h"

#include "core/monitorerror.h"
#include "core/monitornetwork.h"
#include "core/nassession.h"
#include "core/sourcevalidation.h"

#include "platform/strictjson.h"

#include <QJsonDocument>
#include <QSet>

namespace tavori {

namespace {

// The NAS's refusal text: a JSON object whose members are all text, one of them "error".
std::optional<QString> refusalText(const QByteArray& body) {
    // A parse error or a non-object document such as an array yields no text, so the caller falls
    // back to a bare HTTP status error.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // One non-text member is enough to reject the body: {"error":"x","code":1} gives no text.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->isString())
            return std::nullopt;
    }
    if (!object.contains(QStringLiteral("error")))
        return std::nullopt;
    return object.value(QStringLiteral("error")).toString();
}

} // namespace

std::shared_ptr<HttpSession> CameraCatalogClient::makeSession(std::shared_ptr<Clock> clock) {
    // Sessions made here refuse redirects.
    return makeNasSession(Redirects::refused, std::move(clock));
}

CameraCatalogClient::CameraCatalogClient(std::shared_ptr<HttpSession> session)
    : session_(std::move(session)) {}

QCoro::Task<CatalogSnapshot> CameraCatalogClient::request(MonitorServer server, QString password,
                                                          QByteArray method, std::optional<QUuid> id,
                                                          std::optional<qint64> revision,
                                                          std::optional<CatalogMutation> mutation,
                                                          CancelToken token) {
    // The network route is applied first, then the routed server is normalized, so the URL and
    // username below come from the normalized form.
    const MonitorServer routed = MonitorNetwork::shared().effective(server);
    const MonitorServer normal = SourceValidation::serverConfiguration(routed).server;

    QString path = QStringLiteral("api/catalog");
    if (id)
        path += u'/' + json::uuidText(*id);
    // The added slash keeps the API base's last path segment when api/catalog is resolved against
    // it.
    const auto base = UrlComponents::parse(QString(normal.apiURL + u'/'));
    const auto target = base ? base->resolved(path) : std::nullopt;
    const auto targetText = target ? target->string() : std::nullopt;
    // A base or target that cannot be parsed or resolved fails before anything is sent.
    if (!targetText)
        throw MonitorError::invalidResponse();

    HttpRequest request;
    request.method = method;
    request.url = targetText->toUtf8();
    request.idleTimeout = timeout;
    request.totalTimeout = totalTimeout;
    request.bodyLimit = bodyLimit;
    request.headers.append(qMakePair(QByteArray("Authorization"),
                                     QByteArray(HttpSession::basicAuthorization(normal.username, password))));
    // The revision the caller holds; the NAS answers 409 when its catalog has moved on since then.
    if (revision)
        request.headers.append(qMakePair(QByteArray("If-Match"), QByteArray(QByteArray::number(*revision))));
    if (mutation) {
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        request.body = mutation->toJson();
    }

    // A local copy of the shared pointer keeps the session alive across the suspension.
    auto session = session_;
    const HttpResponse response = co_await session->send(std::move(request), token);

    const int status = response.status;
    if (status == 401 || status == 403)
        throw MonitorError::authenticationRequired();
    if (status == 409)
        throw MonitorError::validation(QStringLiteral("配置已被其他客户端修改，请刷新后重试。"));
    if (status < 200 || status > 299) {
        // A truncated body is never parsed; otherwise the NAS's own refusal text becomes a
        // validation error, and without one the bare status is reported.
        if (const auto text = response.bodyOverLimit ? std::nullopt : refusalText(response.body))
            throw MonitorError::validation(*text);
        throw MonitorError::httpStatus(status);
    }

    // No catalog is that large: the answer is not one.
    if (response.bodyOverLimit)
        throw MonitorError::invalidResponse();
    co_return decodeAnswer(response.body);
}

CatalogSnapshot CameraCatalogClient::decodeAnswer(const QByteArray& body) {
    CatalogSnapshot snapshot = CatalogSnapshot::fromJson(body);
    // A snapshot with a negative revision is rejected.
    if (snapshot.revision < 0)
        throw MonitorError::invalidResponse();
    QSet<QUuid> ids;
    QSet<QString> streams;
    // A repeated id, or two cameras sharing a streamName such as "cam1" under different ids,
    // rejects the whole answer.
    for (const CatalogCamera& camera : snapshot.cameras) {
        if (ids.contains(camera.id) || streams.contains(camera.streamName))
            throw MonitorError::invalidResponse();
        ids.insert(camera.id);
        streams.insert(camera.streamName);
    }
    return snapshot;
}

} // namespace tavori
