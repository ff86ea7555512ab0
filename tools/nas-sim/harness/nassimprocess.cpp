/*
 * Drives a nas-sim child process from a test. start launches it bound to the test's lifetime,
 * waits for its first stdout line and reads ports, token and base path from that line. send makes
 * one HTTP/1.1 request over a fresh connection and splits the raw reply into status, headers and
 * body. control adds the control token for the helpers that read state, the request log and faults
 * or change cameras, streams and revision. stop, which also runs in the destructor and at the
 * start of each start, ends the child's whole process group.
 */
#include "nassimprocess.h"

#include "childlifetime.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrl>

namespace tavori::nassim {

// A body that is not a JSON object, including the empty body of a failed send, yields an empty
// object.
QJsonObject NasSimProcess::Reply::json() const {
    return QJsonDocument::fromJson(body).object();
}

// Names match case-insensitively and the first match wins; an absent header gives the same empty
// array as an empty value.
QByteArray NasSimProcess::Reply::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

NasSimProcess::~NasSimProcess() {
    stop();
}

QString NasSimProcess::program() {
    // A non-empty TAVORI_NAS_SIM environment variable replaces the program path built in as
    // TAVORI_NAS_SIM_PROGRAM.
    const QString override = qEnvironmentVariable("TAVORI_NAS_SIM");
    return override.isEmpty() ? QStringLiteral(TAVORI_NAS_SIM_PROGRAM) : override;
}

bool NasSimProcess::start(const QStringList& arguments, QString* error, int timeoutMs) {
    // Any earlier child is ended first, so one object runs at most one simulator at a time.
    stop();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // Stderr stays apart so a failure message can quote it, while canReadLine and readLine below
    // read stdout only.
    process_->setReadChannel(QProcess::StandardOutput);
    bindToTest(*process_);
    process_->start(program(), arguments);
    // Stderr is read before stop because stop destroys the process together with its buffered
    // output.
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why + QStringLiteral(" (stderr: ") +
                     QString::fromUtf8(process_->readAllStandardError()) + QLatin1Char(')');
        stop();
        return false;
    };
    if (!process_->waitForStarted(timeoutMs))
        return fail(QStringLiteral("nas-sim did not start: ") + process_->errorString());
    // One deadline covers the whole wait for the ready line, so repeated short reads cannot add up
    // past timeoutMs; each wait is at least 1 ms.
    QDeadlineTimer deadline(timeoutMs);
    while (!process_->canReadLine()) {
        if (process_->state() != QProcess::Running || deadline.hasExpired())
            return fail(QStringLiteral("nas-sim printed no ready line"));
        process_->waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    const QString line = QString::fromUtf8(process_->readLine()).trimmed();
    // The ready line is nas-sim followed by key=value words, for example "nas-sim api=8080
    // control=8081 token=abc base=/"; unknown keys are ignored, and a key left out keeps its
    // earlier value.
    const QStringList words = line.split(QLatin1Char(' '));
    if (words.value(0) != QLatin1String("nas-sim"))
        return fail(QStringLiteral("unexpected ready line: ") + line);
    for (const QString& word : words.mid(1)) {
        // section splits at the first '=' only, so a value may itself contain '='; a port that
        // does not parse becomes 0, and a base of "/" is stored as empty.
        const QString key = word.section(QLatin1Char('='), 0, 0), value = word.section(QLatin1Char('='), 1);
        if (key == "api")
            api_ = value.toUShort();
        else if (key == "alt")
            alt_ = value.toUShort();
        else if (key == "rtsp")
            rtsp_ = value.toUShort();
        else if (key == "control")
            control_ = value.toUShort();
        else if (key == "token")
            token_ = value;
        else if (key == "base")
            base_ = value == "/" ? QString() : value;
    }
    return true;
}

// Does nothing without a child; otherwise the group is killed and the child waited for before the
// QProcess is destroyed.
void NasSimProcess::stop() {
    if (!process_)
        return;
    endProcessGroup(*process_);
    process_.reset();
}

bool NasSimProcess::running() const {
    return process_ && process_->state() == QProcess::Running;
}

QString NasSimProcess::apiBase() const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(api_).arg(base_);
}

QString NasSimProcess::altBase() const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(alt_).arg(base_);
}

QString NasSimProcess::rtspBase() const {
    return QStringLiteral("rtsp://127.0.0.1:%1").arg(rtsp_);
}

// Each call opens its own connection and asks for Connection: close, so the reply is everything
// read until the server closes or the deadline passes. A failed connection or a reply with no
// header terminator returns the default Reply.
NasSimProcess::Reply NasSimProcess::send(quint16 port, const QByteArray& method, const QByteArray& target,
                                         const Headers& headers, const QByteArray& body, int timeoutMs) {
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(timeoutMs))
        return reply;
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                         "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    // PUT and POST always carry Content-Length, even 0, so an empty body is still framed; other
    // methods carry it only with a body.
    if (!body.isEmpty() || method == "PUT" || method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    socket.write(request);
    QByteArray data;
    QDeadlineTimer deadline(timeoutMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        // One deadline bounds the whole read; the readAll after the loop collects bytes that
        // arrived together with the close.
        if (socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            data += socket.readAll();
    }
    data += socket.readAll();
    // Everything after the blank line is the body, taken as is, without reference to
    // Content-Length.
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    // Splitting on '\n' leaves a '\r' that trimmed removes. The status is the second word of the
    // first line, so "HTTP/1.1 422 Unprocessable Entity" gives 422.
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() < 2)
        return reply;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers.emplaceBack(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed());
    }
    reply.body = data.mid(end + 4);
    reply.status = start[1].toInt();
    return reply;
}

NasSimProcess::Reply NasSimProcess::control(const QByteArray& method, const QString& path,
                                            const QJsonObject& body) const {
    // An empty object sends neither a body nor Content-Type, so calls such as reset carry only the
    // token header.
    const QByteArray payload =
        body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    Headers headers{{"X-Control-Token", token_.toUtf8()}};
    if (!payload.isEmpty())
        headers.emplaceBack(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
    return send(control_, method, path.toUtf8(), headers, payload);
}

// These helpers ignore the status, so a failed call shows only as an empty object, an empty array
// or an id of 0.
QJsonObject NasSimProcess::state() const {
    return control("GET", QStringLiteral("/state")).json();
}

QJsonArray NasSimProcess::requests(qint64 since) const {
    return control("GET", QStringLiteral("/log?since=%1").arg(since)).json().value("requests").toArray();
}

void NasSimProcess::clearLog() const {
    control("DELETE", QStringLiteral("/log"));
}

int NasSimProcess::addFault(const QJsonObject& fault) const {
    return control("POST", QStringLiteral("/faults"), fault).json().value("id").toInt();
}

void NasSimProcess::clearFaults() const {
    control("DELETE", QStringLiteral("/faults"));
}

void NasSimProcess::setRevision(qint64 revision) const {
    control("POST", QStringLiteral("/revision"), QJsonObject{{"revision", revision}});
}

void NasSimProcess::reset() const {
    control("POST", QStringLiteral("/reset"));
}

NasSimProcess::Reply NasSimProcess::putCamera(const QString& id, const QJsonObject& fields) const {
    return control("PUT", QStringLiteral("/cameras/") + id, fields);
}

NasSimProcess::Reply NasSimProcess::removeCamera(const QString& id) const {
    return control("DELETE", QStringLiteral("/cameras/") + id);
}

NasSimProcess::Reply NasSimProcess::stream(const QString& name, const QString& action) const {
    // Percent-encoding keeps a name containing '/' or spaces within one path segment.
    return control("POST", QStringLiteral("/streams/") + QString::fromLatin1(QUrl::toPercentEncoding(name)) +
                               QLatin1Char('/') + action);
}

// The log stores headers as [name, value] pairs. Names match case-insensitively and the first
// match wins, and nullopt tells an absent header apart from an empty one.
std::optional<QString> NasSimProcess::loggedHeader(const QJsonObject& request, const QString& name) {
    for (const QJsonValue& pair : request.value("headers").toArray()) {
        if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            return pair.toArray().at(1).toString();
    }
    return std::nullopt;
}

} // namespace tavori::nassim
