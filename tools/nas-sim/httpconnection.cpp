/*
 * Serves one client connection of a small HTTP/1.1 server: socket bytes gather in a buffer,
 * parse() takes one complete request from it and passes it to the handler, and answer() writes the
 * handler's reply with any delay, pause or cut it was given. busy_ allows only one request in
 * flight at a time. finishAnswer() either closes the socket or clears busy_ and parses again, so
 * pipelined requests are served in order. Malformed or oversized input gets an answer from
 * refuse(), and refuse() always closes the connection.
 */
#include "httpconnection.h"

#include <QTimer>

namespace tavori::nassim {

// Scans the headers in their arrival order and returns the first match, so a repeated header
// yields only its first value.
QByteArray WireRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool WireRequest::hasHeader(QByteArrayView name) const {
    for (const auto& pair : headers) {
        if (name.compare(pair.first, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Any code not listed gets the phrase "Status", so the status line stays well formed; 418, for
// example, goes out as "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 422:
        return "Unprocessable Content";
    case 428:
        return "Precondition Required";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// One counter serves every connection in the process, so serials rise across both listeners and
// across resets.
HttpConnection::HttpConnection(QTcpSocket* socket, Handler handler, QObject* parent)
    : QObject(parent), socket_(socket), handler_(std::move(handler)) {
    static qint64 nextSerial = 1;
    serial_ = nextSerial++;
    // The socket is parented to this object so both are freed together, and a disconnect schedules
    // this object's deletion.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readMore);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // Bytes may already be waiting before readyRead was connected, so the first read happens right
    // away.
    readMore();
}

void HttpConnection::readMore() {
    if (!socket_)
        return;
    buffer_ += socket_->readAll();
    parse();
}

void HttpConnection::refuse(int status) {
    // Setting busy_ stops any further parsing, and the answer closes the connection afterwards, so
    // bytes left in the buffer are never read.
    busy_ = true;
    closeAfter_ = true;
    WireAnswer bad;
    bad.status = status;
    writeOut(bad, {});
}

void HttpConnection::parse() {
    if (busy_ || !socket_)
        return;
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
        // The header limit applies even before the blank line arrives, so a peer that never ends
        // its headers is cut off once the buffer passes 64 KiB.
        if (buffer_.size() > maxHeaderBytes)
            refuse(431);
        return;
    }
    if (end > maxHeaderBytes) {
        refuse(431);
        return;
    }
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    WireRequest request;
    // The request line must be exactly three space-separated parts with an origin-form target, as
    // in "GET /api HTTP/1.1". Absolute-form targets and other protocol versions get 400.
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() != 3 || start[0].isEmpty() || !start[1].startsWith('/') ||
        !start[2].startsWith("HTTP/1.")) {
        refuse(400);
        return;
    }
    request.method = start[0];
    request.target = start[1];
    request.version = start[2];
    const qsizetype query = request.target.indexOf('?');
    request.path = query < 0 ? request.target : request.target.left(query);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // A line lacking a colon, or starting with one, makes the whole request 400.
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            refuse(400);
            return;
        }
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    if (request.hasHeader("Transfer-Encoding")) {
        refuse(411); // this peer reads only bodies with a declared length
        return;
    }
    qint64 length = 0;
    if (request.hasHeader("Content-Length")) {
        bool ok = false;
        length = request.header("Content-Length").toLongLong(&ok);
        if (!ok || length < 0) {
            refuse(400);
            return;
        }
        if (length > maxBodyBytes) {
            refuse(413);
            return;
        }
    }
    // Example: with the header block ending at 100 and a Content-Length of 20, the buffer needs
    // 124 bytes before the request is handled.
    if (buffer_.size() < end + 4 + length)
        return; // the rest of the body is still on its way
    request.body = buffer_.mid(end + 4, length);
    // Only this request's bytes are removed, so a pipelined request that follows stays in the
    // buffer for the next parse.
    buffer_.remove(0, end + 4 + length);

    const QByteArray connection = request.header("Connection").toLower();
    // The connection closes after this answer when the peer sends "close", or when it speaks
    // HTTP/1.0 without asking for keep-alive.
    closeAfter_ =
        connection.contains("close") || (request.version == "HTTP/1.0" && !connection.contains("keep-alive"));
    // busy_ is set before the handler runs because the handler may answer at once or only later.
    busy_ = true;
    handler_(this, request);
}

void HttpConnection::answer(const WireAnswer& answer, const Delivery& delivery) {
    if (delivery.delayMs < 0)
        return; // held: the peer's own time-out or close ends it
    if (delivery.delayMs > 0) {
        // The timer is tied to this object, so it is dropped if the connection goes away first. It
        // passes a zero delay on, so writeOut sends the answer at once.
        QTimer::singleShot(delivery.delayMs, this, [this, answer, delivery] {
            Delivery now = delivery;
            now.delayMs = 0;
            writeOut(answer, now);
        });
        return;
    }
    writeOut(answer, delivery);
}

void HttpConnection::writeOut(const WireAnswer& answer, const Delivery& delivery) {
    if (!socket_)
        return;
    // beforeAnswer closes the connection without sending a single byte.
    if (delivery.cut == Delivery::Cut::beforeAnswer) {
        finishAnswer(true);
        return;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : answer.headers) {
        hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
        head += name + ": " + value + "\r\n";
    }
    // Content-Length is computed only when the answer carries none, so a length supplied by a
    // fault goes out unchanged.
    if (!hasLength)
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    head += closeAfter_ ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    socket_->write(head);
    if (delivery.cut == Delivery::Cut::afterHeaders) {
        finishAnswer(true);
        return;
    }
    const bool split = delivery.cut == Delivery::Cut::midBody || delivery.bodyPauseMs != 0;
    if (!split) {
        socket_->write(answer.body);
        finishAnswer(closeAfter_);
        return;
    }
    // Example: an 11-byte body is sent as 5 bytes, then the remaining 6.
    const qsizetype half = answer.body.size() / 2;
    socket_->write(answer.body.left(half));
    socket_->flush();
    // busy_ stays set here, so no later request on this connection is ever parsed.
    if (delivery.bodyPauseMs < 0)
        return; // stalls mid-body until the peer gives up
    auto rest = [this, body = answer.body.mid(half), cut = delivery.cut] {
        if (!socket_)
            return;
        // midBody closes after the first half even when the pause is zero.
        if (cut == Delivery::Cut::midBody) {
            finishAnswer(true);
            return;
        }
        socket_->write(body);
        finishAnswer(closeAfter_);
    };
    if (delivery.bodyPauseMs > 0)
        QTimer::singleShot(delivery.bodyPauseMs, this, rest);
    else
        rest();
}

void HttpConnection::finishAnswer(bool close) {
    if (!socket_)
        return;
    if (close) {
        // Closing leads to the disconnected signal, which deletes this connection through
        // deleteLater.
        socket_->disconnectFromHost();
        return;
    }
    busy_ = false;
    // A pipelined request may already be in the buffer.
    QTimer::singleShot(0, this, &HttpConnection::parse);
}

} // namespace tavori::nassim
