/*
 * Checks and normalizes what a user or a NAS supplies for servers and cameras, throwing on the
 * first failed check so that the failed check decides the message. url() is the shared address
 * check: it trims, rejects whitespace, parses, and checks the scheme against an allowed set, the
 * host and the port. serverConfiguration runs url() on both server addresses, reconciles
 * credentials embedded in them and strips those credentials from the stored addresses.
 * normalizedCamera validates the title and group, then keeps only the fields of the camera's kind:
 * a direct address, or a known server with stream names.
 */
#include "core/sourcevalidation.h"

#include "core/monitorerror.h"
#include "platform/textrules.h"

namespace tavori::SourceValidation {

namespace {

// Marked noreturn so that callers need no return path after a failed check.
[[noreturn]] void fail(const QString& message) {
    throw MonitorError::validation(message);
}

// The address without user and password, as text; empty when it cannot be rendered.
QString withoutCredentials(UrlComponents components) {
    // The parameter is a copy, so clearing user and password here leaves the caller's components
    // intact and only drops the credentials from the rendered text.
    components.percentEncodedUser.reset();
    components.percentEncodedPassword.reset();
    return components.string().value_or(QString());
}

void checkStreamName(const QString& name) {
    // An empty name passes this check, which is what lets an optional preview stream name stay
    // blank.
    if (text::characterCount(name) > 256 || text::containsLineBreak(name))
        fail(QStringLiteral("流名称格式不正确。"));
}

} // namespace

// Returns the trimmed name, so "  Lobby  " becomes "Lobby"; the caller's label is inserted into
// both messages.
QString validateName(const QString& name, const QString& label) {
    const QString t = text::trimmed(name);
    if (t.isEmpty())
        fail(QStringLiteral("请填写") + label + QStringLiteral("。"));
    if (text::characterCount(t) > 80)
        fail(label + QStringLiteral("不能超过 80 个字。"));
    return t;
}

UrlComponents url(const QString& address, const QSet<QString>& schemes, const QString& label) {
    const QString t = text::trimmed(address);
    const QString format = label + QStringLiteral("格式不正确，请填写完整地址。");
    if (t.isEmpty() || text::containsWhitespace(t))
        fail(format);
    const auto components = UrlComponents::parse(t);
    if (!components || !components->scheme || !schemes.contains(components->scheme->toLower()) ||
        !components->percentEncodedHost || components->percentEncodedHost->isEmpty() || !components->string())
        fail(format);
    // Only an explicit port is checked, so ":0" or ":70000" gets its own range message and an
    // address without a port passes.
    if (const auto port = components->port(); port && (*port < 1 || *port > 65535))
        fail(label + QStringLiteral("端口应为 1–65535。"));
    return *components;
}

ServerConfiguration serverConfiguration(const MonitorServer& input) {
    MonitorServer server = input;
    server.name = validateName(input.name, QStringLiteral("服务器名称"));
    const UrlComponents api =
        url(input.apiURL, {QStringLiteral("http"), QStringLiteral("https")}, QStringLiteral("API 地址"));
    const UrlComponents rtsp =
        url(input.rtspURL, {QStringLiteral("rtsp"), QStringLiteral("rtsps")}, QStringLiteral("RTSP 地址"));
    // Both addresses must be bare bases; a query or fragment in either one rejects the whole
    // server.
    if (api.percentEncodedQuery || api.percentEncodedFragment || rtsp.percentEncodedQuery ||
        rtsp.percentEncodedFragment)
        fail(QStringLiteral("服务器地址应为基础地址，不包含查询参数或片段。"));

    QStringList users, passwords;
    // An empty user name is ignored, but a password counts whenever one is present, even when it
    // is empty.
    for (const UrlComponents* c : {&api, &rtsp}) {
        if (const auto user = c->user(); user && !user->isEmpty())
            users.append(*user);
        if (const auto password = c->password())
            passwords.append(*password);
    }
    // A credential in only one address is accepted; it fails only when both addresses carry one
    // and they differ, such as users "admin" and "root".
    if ((users.size() == 2 && users[0] != users[1]) ||
        (passwords.size() == 2 && passwords[0] != passwords[1]))
        fail(QStringLiteral("两个服务器地址中的登录信息不一致，请在账号与密码栏统一填写。"));

    server.apiURL = trimSlashes(withoutCredentials(api));
    server.rtspURL = trimSlashes(withoutCredentials(rtsp));
    // A user name embedded in an address overrides the one typed in the form.
    server.username = text::trimmed(users.isEmpty() ? input.username : users.first());
    ServerConfiguration result{server, std::nullopt};
    // The embedded password is returned beside the server rather than stored in it.
    if (!passwords.isEmpty())
        result.embeddedPassword = passwords.first();
    return result;
}

CameraSource normalizedCamera(const CameraSource& input, const QList<MonitorServer>& servers) {
    CameraSource camera = input;
    camera.title = validateName(input.title, QStringLiteral("摄像头名称"));
    camera.group = text::trimmed(input.group);
    if (text::characterCount(camera.group) > 60)
        fail(QStringLiteral("分组名称不能超过 60 个字。"));
    camera.username = text::trimmed(input.username);

    if (input.kind == SourceKind::direct) {
        const UrlComponents address = url(input.directURL,
                                          {QStringLiteral("rtsp"), QStringLiteral("rtsps"),
                                           QStringLiteral("http"), QStringLiteral("https")},
                                          QStringLiteral("视频地址"));
        camera.directURL = withoutCredentials(address);
        // A user name present in the address replaces the form's, even when that user name is
        // empty.
        if (const auto user = address.user())
            camera.username = text::trimmed(*user);
        // Server-stream fields are cleared so that a camera switched to direct keeps none of them.
        camera.serverID.reset();
        camera.streamName.clear();
        camera.previewStreamName.clear();
        return camera;
    }

    // The camera needs a server ID that matches one of the given servers; otherwise it throws
    // missingServer rather than a validation error.
    const bool known =
        input.serverID && std::any_of(servers.begin(), servers.end(),
                                      [&](const MonitorServer& s) { return s.id == *input.serverID; });
    if (!known)
        throw MonitorError::missingServer();
    camera.streamName = text::trimmed(input.streamName);
    camera.previewStreamName = text::trimmed(input.previewStreamName);
    if (camera.streamName.isEmpty())
        fail(QStringLiteral("请填写高清流名称。"));
    checkStreamName(camera.streamName);
    checkStreamName(camera.previewStreamName);
    // Direct-only fields are cleared, including the user name, because a server camera uses
    // neither.
    camera.directURL.clear();
    camera.username.clear();
    return camera;
}

} // namespace tavori::SourceValidation
