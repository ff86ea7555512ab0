/*
 * Talks to the platform's HTTPS API. `request` builds a GET or POST under `root_`, adds the bearer
 * token from memory or the secure store, then checks the origin, status, media type and body size
 * before parsing a JSON object. `login` saves the session under `sessionKey()`; a 401 clears it
 * through `forgetSession`. Tunnel configurations are cached in memory and in the store under keys
 * prefixed by `scope_`. They are validated against their service on every load or fetch, and
 * `refresh` never replaces a cached configuration with one of lower revision.
 */
#include "brindle/network/platformclient.h"

#include "brindle/network/networkerror.h"
#include "platformreplies.h"

#include "platform/orderedjson.h"
#include "platform/strictjson.h"
#include "platform/urlerror.h"

#include <QJsonArray>

namespace brindle::network {

using namespace tavori;

namespace {

// The scheme and the user part are checked on the text as written: QUrl folds the scheme's
// case and hides an empty user part.
bool acceptableBase(const QString& text) {
    if (!text.startsWith(QLatin1String("https://")))
        return false;
    const QStringView rest = QStringView(text).mid(8);
    qsizetype end = 0;
    while (end < rest.size() && rest[end] != QLatin1Char('/') && rest[end] != QLatin1Char('?') &&
           rest[end] != QLatin1Char('#'))
        ++end;
    if (rest.left(end).contains(QLatin1Char('@')))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
           (url.path().isEmpty() || url.path() == QLatin1String("/"));
}

bool validConfiguration(const TCConfiguration& configuration, const QUuid& service) {
    const auto id = json::parseUuid(configuration.service_id);
    // The configuration must name the very service asked for, and its revision must be
    // non-negative.
    if (!id || *id != service || configuration.revision < 0)
        return false;
    const QByteArray tc = configuration.tc.toUtf8();
    // The UTF-8 length must be between 18 and 16384 bytes, with the `tc` prefix.
    if (tc.size() < 18 || tc.size() > 16384 || !tc.startsWith("tc"))
        return false;
    // Starts after the prefix; each later byte must be an ASCII letter, a digit, `_` or `-`.
    for (qsizetype i = 2; i < tc.size(); ++i) {
        const char c = tc[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    }
    return true;
}

void validate(const TCConfiguration& configuration, const QUuid& service) {
    if (!validConfiguration(configuration, service))
        throw NetworkError::invalidResponse();
}

} // namespace

namespace replies {

std::pair<QString, double> login(const QJsonObject& reply, double wallNow) {
    QString token = json::requireString(reply, QStringLiteral("token"));
    const double expiresAt = json::requireDouble(reply, QStringLiteral("expires_at"));
    // An expiry equal to `wallNow` is already rejected.
    if (token.isEmpty() || !(expiresAt > wallNow))
        throw NetworkError::invalidResponse();
    return {std::move(token), expiresAt};
}

QList<PlatformService> services(const QJsonObject& reply) {
    const QJsonArray list = json::requireArray(reply, QStringLiteral("services"));
    QList<PlatformService> services;
    // Each element must be an object; its index goes into the label passed to `json::object`.
    for (qsizetype i = 0; i < list.size(); ++i)
        services.append(
            PlatformService::fromJsonObject(json::object(list.at(i), QStringLiteral("services[%1]").arg(i))));
    return services;
}

TCConfiguration connection(const QJsonObject& reply, const QUuid& service) {
    TCConfiguration configuration = TCConfiguration::fromJsonObject(reply);
    validate(configuration, service);
    return configuration;
}

} // namespace replies

std::shared_ptr<PlatformClient> PlatformClient::create(QString baseURL, QString accountNamespace,
                                                       std::shared_ptr<SecureStore> store,
                                                       HttpSessionOptions options) {
    // Rejects a bad base URL or an empty namespace before any session is built.
    if (!acceptableBase(baseURL) || accountNamespace.isEmpty())
        throw NetworkError::invalidConfiguration();
    // Redirects and cookies are turned off whatever the caller passed.
    options.followRedirects = false;
    options.cookies = false;
    // Store keys start with this scope, so different servers or namespaces never share entries.
    QString scope = baseURL + QLatin1Char('|') + accountNamespace;
    return std::shared_ptr<PlatformClient>(new PlatformClient(
        QUrl(baseURL, QUrl::StrictMode), std::move(scope), std::move(store), std::move(options)));
}

PlatformClient::PlatformClient(QUrl root, QString scope, std::shared_ptr<SecureStore> store,
                               HttpSessionOptions options)
    : root_(std::move(root)), scope_(std::move(scope)), store_(std::move(store)),
      clock_(options.clock ? options.clock : Clock::system()), session_(std::move(options)) {}

// Compares scheme, host and port only; the path is not compared.
bool PlatformClient::sameOrigin(const QUrl& root, const QUrl& reply) {
    return reply.isValid() && reply.scheme() == root.scheme() && reply.host() == root.host() &&
           reply.port() == root.port();
}

QString PlatformClient::configurationKey(const QUuid& service) const {
    return scope_ + QStringLiteral("|tc|") + json::uuidText(service);
}

// Undecodable bytes give no account instead of an error; other exceptions still propagate.
std::optional<PlatformClient::Account> PlatformClient::decodeAccount(const QByteArray& bytes) {
    try {
        const QJsonObject object = json::parseObject(bytes);
        return Account{json::requireString(object, QStringLiteral("token")),
                       json::requireDouble(object, QStringLiteral("expires_at"))};
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// A 401 answers the token that was sent. The stored session is removed only while it still
// holds that token: a sign-in that stored a newer one meanwhile must survive a late answer.
QCoro::Task<void> PlatformClient::forgetSession(QString sentToken) {
    auto self = shared_from_this();
    // The in-memory session is dropped whatever the store holds.
    accountInMemory_.reset();
    const QString storedKey = sessionKey();
    const std::optional<QByteArray> stored = co_await store_->load(storedKey);
    if (!stored)
        co_return;
    const std::optional<Account> account = decodeAccount(*stored);
    // Stored data that cannot be decoded is removed too; only a readable session with another
    // token is kept.
    if (account && account->token != sentToken)
        co_return;
    const QString key = sessionKey();
    const std::optional<QByteArray> nothing;
    co_await store_->save(nothing, key);
}

QCoro::Task<QJsonObject> PlatformClient::request(QString path, std::optional<QByteArray> body,
                                                 bool authenticated, CancelToken token) {
    auto self = shared_from_this();
    QUrl url = root_;
    // Replaces the root's path, which `acceptableBase` limited to empty or `/`.
    url.setPath(QStringLiteral("/") + path);
    HttpRequest request;
    request.method = body ? "POST" : "GET";
    request.url = url.toEncoded();
    request.idleTimeout = timeout_;
    request.totalTimeout = totalTimeout;
    request.bodyLimit = bodyLimit;
    request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    if (body) {
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        request.body = *body;
    }
    QString sentToken;
    if (authenticated) {
        // Loaded lazily from the store; a missing or undecodable session means sign-in is
        // required.
        if (!accountInMemory_) {
            const QString key = sessionKey();
            const std::optional<QByteArray> stored = co_await store_->load(key);
            if (!stored)
                throw NetworkError::loginRequired();
            accountInMemory_ = decodeAccount(*stored);
            if (!accountInMemory_)
                throw NetworkError::loginRequired();
        }
        // An expired session fails locally, without a request, and stays in the store.
        if (!(accountInMemory_->expiresAt > clock_->wallNow()))
            throw NetworkError::loginRequired();
        sentToken = accountInMemory_->token;
        request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + sentToken.toUtf8()));
    }

    HttpResponse response;
    bool notHttp = false;
    try {
        response = co_await session_.send(std::move(request), token);
    } catch (const UrlError& error) {
        // Only `badServerResponse` becomes `invalidResponse`; other `UrlError`s propagate
        // unchanged.
        if (error.code != UrlError::Code::badServerResponse)
            throw;
        notHttp = true;
    }
    // A response whose URL leaves the root's scheme, host or port is refused.
    if (notHttp || !sameOrigin(root_, QUrl::fromEncoded(response.url)))
        throw NetworkError::invalidResponse();
    // The token that was actually sent is forgotten, so a newer stored session survives.
    if (response.status == 401 && authenticated) {
        co_await forgetSession(sentToken);
        throw NetworkError::loginRequired();
    }
    if (response.status < 200 || response.status > 299)
        throw NetworkError::http(response.status);
    // Only the part before `;` is compared, so `application/json; charset=utf-8` passes, while a
    // different case does not.
    const QByteArray mediaType = response.header("Content-Type").split(';').value(0).trimmed();
    if (mediaType != "application/json")
        throw NetworkError::invalidResponse();
    // Reading stopped once the limit was passed; the checks above came first, as they must.
    if (response.bodyOverLimit || response.body.size() > bodyLimit)
        throw NetworkError::invalidResponse();
    co_return json::parseObject(response.body);
}

QCoro::Task<void> PlatformClient::login(QString username, QString password, CancelToken token) {
    auto self = shared_from_this();
    // `orderedObject` writes the members in the order given here.
    const QByteArray body = json::orderedObject({{"username", json::valueText(username)},
                                                 {"password", json::valueText(password)},
                                                 {"client", json::valueText(QStringLiteral("native"))}});
    const QString path = QStringLiteral("api/login");
    const std::optional<QByteArray> payload = body;
    const QJsonObject reply = co_await request(path, payload, false, token);
    // Checks the token and expiry before anything is stored.
    const auto [sessionToken, expiresAt] = replies::login(reply, clock_->wallNow());
    const Account account{sessionToken, expiresAt};
    const QByteArray stored = json::orderedObject(
        {{"token", json::valueText(account.token)}, {"expires_at", json::valueText(account.expiresAt)}});
    const QString key = sessionKey();
    const std::optional<QByteArray> value = stored;
    // The store is written before memory, so a failed save leaves the in-memory account as it was.
    co_await store_->save(value, key);
    accountInMemory_ = account;
}

QCoro::Task<QList<PlatformService>> PlatformClient::services(CancelToken token) {
    auto self = shared_from_this();
    const QString path = QStringLiteral("api/services");
    const std::optional<QByteArray> payload;
    const QJsonObject reply = co_await request(path, payload, true, token);
    co_return replies::services(reply);
}

QCoro::Task<std::optional<TCConfiguration>> PlatformClient::cached(QUuid service) {
    auto self = shared_from_this();
    // Memory is checked first; only a miss reads the store.
    const auto it = connectionsInMemory_.constFind(service);
    if (it != connectionsInMemory_.constEnd())
        co_return *it;
    const QString key = configurationKey(service);
    const std::optional<QByteArray> stored = co_await store_->load(key);
    if (!stored)
        co_return std::nullopt;
    const TCConfiguration configuration = TCConfiguration::fromJson(*stored);
    // A stored configuration that does not fit the service throws `invalidResponse` instead of
    // being returned.
    validate(configuration, service);
    connectionsInMemory_.insert(service, configuration);
    co_return configuration;
}

QCoro::Task<TCConfiguration> PlatformClient::refresh(QUuid service, CancelToken token) {
    auto self = shared_from_this();
    const QString path =
        QStringLiteral("api/services/") + json::lowerUuidText(service) + QStringLiteral("/connection");
    const std::optional<QByteArray> payload;
    const QJsonObject reply = co_await request(path, payload, true, token);
    const TCConfiguration fetched = replies::connection(reply, service);
    // A cached revision above the fetched one wins. For example, cached 5 and fetched 4 returns 5
    // unsaved; equal or higher revisions overwrite.
    const std::optional<TCConfiguration> current = co_await cached(service);
    if (current && fetched.revision < current->revision)
        co_return *current;
    const QString key = configurationKey(service);
    const std::optional<QByteArray> value = fetched.toJson();
    co_await store_->save(value, key);
    connectionsInMemory_.insert(service, fetched);
    co_return fetched;
}

QCoro::Task<void> PlatformClient::logout(CancelToken token) {
    auto self = shared_from_this();
    // The stored session is cleared even if the request fails. A store failure is rethrown in
    // preference to a request failure.
    std::exception_ptr requestFailure;
    const QString path = QStringLiteral("api/logout");
    const std::optional<QByteArray> payload = QByteArray("{}");
    try {
        const QJsonObject reply = co_await request(path, payload, true, token);
        // The `ok` member is read only for `requireBool`'s check; its value is not used.
        json::requireBool(reply, QStringLiteral("ok"));
    } catch (...) {
        requestFailure = std::current_exception();
    }
    std::exception_ptr storeFailure;
    const QString key = sessionKey();
    const std::optional<QByteArray> nothing;
    try {
        co_await store_->save(nothing, key);
    } catch (...) {
        storeFailure = std::current_exception();
    }
    accountInMemory_.reset();
    if (storeFailure)
        std::rethrow_exception(storeFailure);
    if (requestFailure)
        std::rethrow_exception(requestFailure);
}

QCoro::Task<void> PlatformClient::removeCached(QUuid service) {
    auto self = shared_from_this();
    // Memory is cleared before the store, so a failed save still leaves the next `cached` call to
    // read the store.
    connectionsInMemory_.remove(service);
    const QString key = configurationKey(service);
    const std::optional<QByteArray> nothing;
    co_await store_->save(nothing, key);
}

} // namespace brindle::network
