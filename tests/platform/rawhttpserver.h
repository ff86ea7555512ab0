#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <functional>
#include <memory>

// A loopback HTTP/1.1 peer whose every answer is written by the test, byte for byte, so
// cut-off bodies, redirects and silence can be served as they happen on real networks. Plain
// HTTP, or TLS when given a certificate and its key.
class RawHttpServer : public QObject {
public:
    using Handler = std::function<void(QTcpSocket* socket, const QByteArray& request)>;

    explicit RawHttpServer(Handler handler, QSslCertificate certificate = QSslCertificate(),
                           QSslKey key = QSslKey())
        : handler_(std::move(handler)), server_(std::move(certificate), std::move(key)) {
        server_.accepted = [this](QTcpSocket* socket) { serve(socket); };
        server_.listen(QHostAddress::LocalHost, 0);
    }

    bool tls() const { return !server_.certificate.isNull(); }
    QByteArray url(const QByteArray& path = "/") const {
        return (tls() ? "https" : "http") + QByteArray("://127.0.0.1:") +
               QByteArray::number(server_.serverPort()) + path;
    }
    quint16 port() const { return server_.serverPort(); }

    static void answer(QTcpSocket* socket, int status, const QByteArray& body,
                       const QByteArray& extraHeaders = {}) {
        socket->write("HTTP/1.1 " + QByteArray::number(status) +
                      " X\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
        socket->disconnectFromHost();
    }

    // What a stream written by `flood` came to.
    struct Flood {
        qint64 written = 0;      // bytes the socket took after the head
        bool peerClosed = false; // the client hung up before the end
        bool finished = false;   // the whole length went out
    };

    // Writes `head`, then `length` bytes of `fill` (without end when negative) as fast as the
    // client takes them, keeping at most one chunk queued. It stops when the client hangs up.
    static std::shared_ptr<Flood> flood(QTcpSocket* socket, const QByteArray& head, qint64 length,
                                        char fill = 'x') {
        static constexpr qint64 chunk = 256 << 10;
        auto state = std::make_shared<Flood>();
        socket->write(head);
        const QByteArray block(chunk, fill);
        auto more = [socket, state, length, block] {
            if (state->peerClosed)
                return;
            while ((length < 0 || state->written < length) && queued(socket) < chunk) {
                const qint64 n = length < 0 ? chunk : std::min(chunk, length - state->written);
                socket->write(block.constData(), n);
                state->written += n;
            }
            if (length >= 0 && state->written >= length && !state->finished) {
                state->finished = true;
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [state] {
            if (!state->finished)
                state->peerClosed = true;
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [state] {
            if (!state->finished)
                state->peerClosed = true;
        });
        more();
        return state;
    }

    // What the socket holds back: over TLS most of it waits already encrypted.
    static qint64 queued(QTcpSocket* socket) {
        const auto* tls = qobject_cast<QSslSocket*>(socket);
        return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
    }

    QList<QByteArray> requests;
    // The socket of the last request, for a test that writes the answer itself as time goes by.
    QPointer<QTcpSocket> last;

private:
    class Listener : public QTcpServer {
    public:
        Listener(QSslCertificate certificate, QSslKey key)
            : certificate(std::move(certificate)), key(std::move(key)) {}
        QSslCertificate certificate;
        QSslKey key;
        std::function<void(QTcpSocket*)> accepted;

    protected:
        void incomingConnection(qintptr fd) override {
            auto* socket = new QSslSocket(this);
            socket->setSocketDescriptor(fd);
            if (!certificate.isNull()) {
                socket->setLocalCertificate(certificate);
                socket->setPrivateKey(key);
                socket->startServerEncryption();
            }
            accepted(socket);
        }
    };

    void serve(QTcpSocket* socket) {
        auto* buffer = new QByteArray;
        connect(socket, &QObject::destroyed, this, [buffer] { delete buffer; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray& line : buffer->left(end).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer->size() < end + 4 + length)
                return;
            const QByteArray request = buffer->left(end + 4 + length);
            buffer->remove(0, end + 4 + length);
            requests.append(request);
            last = socket;
            handler_(socket, request);
        });
    }

    Handler handler_;
    Listener server_;
};

#include <QTest>
#include <QThread>

#include <atomic>
#include <future>

// A peer on a thread of its own that answers every request with a status line and then bytes
// without end, as fast as the client takes them: at the network's pace, not at the pace of the
// test's event loop, as a NAS on another machine would. It stops after `length` bytes, or when
// the client hangs up, which `clientClosed` tells.
class FloodPeer : public QThread {
public:
    enum class Shape {
        bodyWithLength,    // a Content-Length of `length`, then the body
        bodyWithoutLength, // no Content-Length: the body runs until the connection closes
        headerLines,       // header lines that never end in the blank line
        headerLine,        // one header line that never ends
    };

    explicit FloodPeer(Shape shape, qint64 length, QSslCertificate certificate = QSslCertificate(),
                       QSslKey key = QSslKey())
        : shape_(shape), length_(length), certificate_(std::move(certificate)), key_(std::move(key)) {
        std::future<quint16> listening = port_.get_future();
        start();
        portNumber_ = listening.get();
    }
    ~FloodPeer() override {
        stop_ = true;
        wait();
    }

    QByteArray url(const QByteArray& path = "/") const {
        return (certificate_.isNull() ? "http" : "https") + QByteArray("://127.0.0.1:") +
               QByteArray::number(portNumber_) + path;
    }
    qint64 written() const { return written_; }
    bool clientClosed() const { return clientClosed_; }
    int requests() const { return requests_; }

protected:
    void run() override {
        class Listener : public QTcpServer {
        public:
            QList<qintptr> pending;

        protected:
            void incomingConnection(qintptr fd) override { pending.append(fd); }
        } listener;
        listener.listen(QHostAddress::LocalHost, 0);
        port_.set_value(listener.serverPort());
        while (!stop_) {
            if (listener.pending.isEmpty() && !listener.waitForNewConnection(50))
                continue;
            QSslSocket socket;
            socket.setSocketDescriptor(listener.pending.takeFirst());
            if (!certificate_.isNull()) {
                socket.setLocalCertificate(certificate_);
                socket.setPrivateKey(key_);
                socket.startServerEncryption();
                if (!socket.waitForEncrypted(10000))
                    continue;
            }
            serve(socket);
        }
    }

private:
    void serve(QSslSocket& socket) {
        // Part of the request may have come with the end of the handshake.
        QByteArray request = socket.readAll();
        while (!request.contains("\r\n\r\n") && !stop_) {
            if (socket.waitForReadyRead(50))
                request += socket.readAll();
            else if (socket.state() != QAbstractSocket::ConnectedState)
                return;
        }
        ++requests_;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        QByteArray block(64 << 10, 'x');
        switch (shape_) {
        case Shape::bodyWithLength:
            head += "Content-Length: " + QByteArray::number(length_) + "\r\n\r\n";
            break;
        case Shape::bodyWithoutLength:
            head += "Connection: close\r\n\r\n";
            break;
        case Shape::headerLines:
            for (qsizetype i = 0; i + 64 <= block.size(); i += 64)
                block.replace(i, 64, "X-Filler: " + QByteArray(52, 'y') + "\r\n");
            break;
        case Shape::headerLine:
            head += "X-Filler: ";
            break;
        }
        socket.write(head);
        qint64 sent = 0;
        while (sent < length_ && !stop_) {
            if (socket.state() != QAbstractSocket::ConnectedState) {
                clientClosed_ = true;
                return;
            }
            if (RawHttpServer::queued(&socket) < block.size()) {
                const qint64 n = std::min<qint64>(block.size(), length_ - sent);
                socket.write(block.constData(), n);
                sent += n;
                written_ += n;
            }
            socket.waitForBytesWritten(50);
        }
        while (RawHttpServer::queued(&socket) > 0 && socket.state() == QAbstractSocket::ConnectedState &&
               !stop_)
            socket.waitForBytesWritten(50);
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(1000);
    }

    const Shape shape_;
    const qint64 length_;
    const QSslCertificate certificate_;
    const QSslKey key_;
    std::promise<quint16> port_;
    quint16 portNumber_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<qint64> written_{0};
    std::atomic<bool> clientClosed_{false};
    std::atomic<int> requests_{0};
};

// The rows of a NAS answer without end, each with the text its client shows: a body is cut at the
// client's limit and is then no answer of its kind, a header block without end is no HTTP answer.
inline void addEndlessAnswerRows() {
    QTest::addColumn<FloodPeer::Shape>("shape");
    QTest::addColumn<QString>("text");
    const QString notAnAnswer = QStringLiteral("服务器响应格式不正确，请检查管理 API 地址。");
    QTest::newRow("body with a length") << FloodPeer::Shape::bodyWithLength << notAnAnswer;
    QTest::newRow("body without a length") << FloodPeer::Shape::bodyWithoutLength << notAnAnswer;
    QTest::newRow("header lines") << FloodPeer::Shape::headerLines << "服务器响应无效。";
    QTest::newRow("one header line") << FloodPeer::Shape::headerLine << "服务器响应无效。";
}

#include "countingclock.h"

#include <QTest>

// Writes `head` to `peer`, then one byte at a time, moving virtual time on by `step` seconds once
// the client has taken each byte in (it re-armed its idle timer; without that sign it moves on
// after a short real wait), until `ended` holds or `bytes` went out. Returns the virtual
// seconds from the first byte to the end, or -1 when it had not ended by then.
template <typename Ended>
double trickle(QPointer<QTcpSocket> peer, CountingClock& clock, const QByteArray& head, double step,
               int bytes, Ended ended) {
    if (!peer)
        return -1;
    peer->write(head);
    peer->flush();
    const double start = clock.uptime();
    for (int i = 0; i < bytes && !ended() && peer; ++i) {
        const int armed = clock.armed;
        peer->write("x", 1);
        peer->flush();
        (void)QTest::qWaitFor([&] { return ended() || clock.armed > armed; }, 500);
        // What the byte set off may end the exchange a turn of the event loop later.
        if (QTest::qWaitFor(ended, 20))
            break;
        clock.time.advance(step);
        (void)QTest::qWaitFor(ended, 20);
    }
    (void)QTest::qWaitFor(ended, 1000);
    return ended() ? clock.uptime() - start : -1;
}
