/*
 * Serves one HTTP request per connection. accept gives each socket a heap buffer that is freed
 * when the socket is destroyed. serve collects bytes until the head and its Content-Length body
 * are in, records the request and asks the handler for a reply. respond then writes that reply or
 * holds it back, as its action says. Sockets whose reply is hang go into hanging_ as QPointers, so
 * a socket that has since been deleted reads as null there; answerHanging, releaseHanging, close
 * and hanging all work on that list. useTls must be called before listen, which builds a
 * QSslServer or a plain QTcpServer from that flag.
 */
#include "httpserver.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>

namespace platformsim {

// Linear scan: with duplicate names the first one wins. A missing header gives an empty array, the
// same as a header sent with an empty value, so use hasHeader to tell the two apart.
QByteArray Request::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers)
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool Request::hasHeader(QByteArrayView name) const {
    for (const auto& [key, value] : headers)
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

Reply Reply::json(int status, QByteArray body) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

HttpServer::HttpServer(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
    close();
}

void HttpServer::useTls(QList<QSslCertificate> chain, QSslKey key) {
    chain_ = std::move(chain);
    key_ = std::move(key);
    tls_ = true;
}

// Each call replaces the server, so only the most recent listen is served. With VerifyNone the TLS
// side never asks the client for a certificate.
bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    if (tls_) {
        auto server = std::make_unique<QSslServer>();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificateChain(chain_);
        configuration.setPrivateKey(key_);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(configuration);
        // A client that refuses our certificate ends the handshake; drop the socket quietly.
        connect(server.get(), &QSslServer::errorOccurred, this,
                [](QSslSocket* socket, QAbstractSocket::SocketError) { socket->deleteLater(); });
        server_ = std::move(server);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    // One signal can stand for several queued connections, so the loop takes them until
    // nextPendingConnection returns null.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = server_->nextPendingConnection())
            accept(socket);
    });
    address_ = address;
    return server_->listen(address, port);
}

void HttpServer::close() {
    releaseHanging();
    if (server_)
        server_->close();
}

quint16 HttpServer::port() const {
    return server_ ? server_->serverPort() : 0;
}

QByteArray HttpServer::origin() const {
    return (tls_ ? "https://" : "http://") + address_.toString().toLatin1() + ':' +
           QByteArray::number(port());
}

int HttpServer::hanging() const {
    int open = 0;
    // A socket that was deleted after it disconnected is a null QPointer, and a socket that is
    // still closing is not ConnectedState; only live connections are counted.
    for (const auto& socket : hanging_)
        open += socket && socket->state() == QAbstractSocket::ConnectedState;
    return open;
}

void HttpServer::releaseHanging() {
    // The list is emptied before any socket is touched, so hanging() reads zero afterwards and the
    // loop walks its own copy.
    const auto sockets = std::exchange(hanging_, {});
    for (const auto& socket : sockets) {
        if (!socket)
            continue;
        socket->abort();
        socket->deleteLater();
    }
}

void HttpServer::accept(QTcpSocket* socket) {
    // The buffer lives outside the socket and is deleted by the destroyed connection. Using the
    // socket as the context ties that connection to the socket's lifetime.
    auto* buffer = new QByteArray;
    connect(socket, &QObject::destroyed, socket, [buffer] { delete buffer; });
    // Every reply path ends with disconnectFromHost, so this is what frees the socket once it has
    // closed.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] { serve(socket, buffer); });
    // Bytes can already be buffered by the time the socket is handed over, and readyRead would not
    // fire again for them.
    if (socket->bytesAvailable())
        serve(socket, buffer);
}

void HttpServer::serve(QTcpSocket* socket, QByteArray* buffer) {
    *buffer += socket->readAll();
    // Until the blank line arrives, return and wait for more bytes; they pile up in the buffer.
    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    Request request;
    // The head is split on '\n', and trimmed() later strips the '\r' left on each line.
    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or that start with one, are skipped.
        if (colon <= 0)
            continue;
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        if (line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    // The head ends at headEnd, and the body starts four bytes later. With headEnd 100 and
    // Content-Length 5, 109 bytes are needed.
    if (buffer->size() < headEnd + 4 + length)
        return;
    request.body = buffer->mid(headEnd + 4, length);
    buffer->clear();
    // From here on readyRead is ignored, so any later bytes on this connection are never read: one
    // request per connection.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    requests_.append(request);
    // With no handler the reply is a 404 with an empty body and the answer action.
    const Reply reply = handler_ ? handler_(request) : Reply{404};
    // Emitted after the request is recorded but before any reply is written.
    emit requestReceived();

    if (reply.action == Reply::Action::hang) {
        hanging_.append(socket);
        return;
    }
    respond(socket, reply);
}

int HttpServer::answerHanging(const Reply& reply) {
    int answered = 0;
    // The list is swapped out first. A hang reply passed in goes through respond and is appended
    // to the fresh list, so those sockets are still held for the next call. Sockets that have
    // already closed are dropped and not counted.
    for (const auto& socket : std::exchange(hanging_, {})) {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        respond(socket, reply);
        ++answered;
    }
    return answered;
}

void HttpServer::respond(QTcpSocket* socket, const Reply& reply) {
    switch (reply.action) {
    case Reply::Action::hang:
        hanging_.append(socket);
        return;
    case Reply::Action::closeBeforeStatus:
        socket->disconnectFromHost();
        return;
    case Reply::Action::answer:
    case Reply::Action::closeAfterHeaders:
        break;
    }
    // The reason phrase is "Status" whatever the code is.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
        hasLength |= name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    // A Content-Length that the reply set itself is kept even if it does not match the body.
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // Sends half the body, for example 5 of 10 bytes, while the header still promises 10, so the
    // client sees the connection close early.
    if (reply.action == Reply::Action::closeAfterHeaders) {
        out += reply.body.left(reply.body.size() / 2);
        socket->write(out);
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    out += reply.body;
    socket->write(out);
    // disconnectFromHost waits until the pending write has gone out before it closes.
    socket->disconnectFromHost();
}

} // namespace platformsim
