#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

#include <functional>
#include <memory>

namespace platformsim {

struct Request {
    QByteArray method;
    QByteArray path; // as sent, with its query
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(QByteArrayView name) const; // first match, case-insensitive
    bool hasHeader(QByteArrayView name) const;
};

struct Reply {
    enum class Action {
        answer,            // the whole reply, then close
        hang,              // read the request and never answer
        closeAfterHeaders, // status and headers promising a body, then close
        closeBeforeStatus, // close without a byte
    };
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Action action = Action::answer;

    static Reply json(int status, QByteArray body);
};

// A small HTTP/1.1 server on one loopback address, plain or TLS, one request per connection.
// Every request is answered by the handler and recorded.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit HttpServer(Handler handler, QObject* parent = nullptr);
    ~HttpServer() override;

    // TLS with this leaf certificate (and its chain) when given; plain HTTP otherwise.
    void useTls(QList<QSslCertificate> chain, QSslKey key);
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    void close();
    quint16 port() const;
    QByteArray origin() const; // scheme://address:port

    void setHandler(Handler handler) { handler_ = std::move(handler); }
    const QList<Request>& requests() const { return requests_; }
    int hanging() const;   // connections that got a hang reply and are still open
    void releaseHanging(); // closes them
    // Answers the held connections now, for a reply that comes late; returns how many.
    int answerHanging(const Reply& reply);

signals:
    void requestReceived();

private:
    void accept(QTcpSocket* socket);
    void serve(QTcpSocket* socket, QByteArray* buffer);
    void respond(QTcpSocket* socket, const Reply& reply);

    Handler handler_;
    std::unique_ptr<QTcpServer> server_;
    QList<QSslCertificate> chain_;
    QSslKey key_;
    bool tls_ = false;
    QHostAddress address_;
    QList<Request> requests_;
    QList<QPointer<QTcpSocket>> hanging_;
};

} // namespace platformsim
