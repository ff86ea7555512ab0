#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpSocket>

#include <functional>

namespace tavori::nassim {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct WireRequest {
    QByteArray method;
    QByteArray target; // as sent, query included
    QByteArray path;   // target without the query
    QByteArray version;
    HeaderList headers; // in the order and case they came
    QByteArray body;

    QByteArray header(QByteArrayView name) const; // first match, case-insensitive; empty when absent
    bool hasHeader(QByteArrayView name) const;
};

struct WireAnswer {
    int status = 200;
    HeaderList headers;
    QByteArray body;
};

// How an answer goes out: the knobs a test turns to make the peer misbehave.
struct Delivery {
    enum class Cut { none, beforeAnswer, afterHeaders, midBody };
    int delayMs = 0;     // before the status line; -1 holds the answer until the peer gives up
    int bodyPauseMs = 0; // after the first half of the body
    Cut cut = Cut::none;
};

// One client connection of a plain HTTP/1.1 server: parses requests one at a time
// (Content-Length bodies only) and writes answers exactly as told, faults included.
class HttpConnection final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(HttpConnection*, const WireRequest&)>;

    HttpConnection(QTcpSocket* socket, Handler handler, QObject* parent = nullptr);

    // Answers the request being handled; the next one is read once this one is out.
    void answer(const WireAnswer& answer, const Delivery& delivery = {});
    // Numbers the connections of the process from 1, so a log can show which were reused.
    qint64 serial() const { return serial_; }

    static constexpr qsizetype maxHeaderBytes = 64 * 1024;
    static constexpr qsizetype maxBodyBytes = 4 * 1024 * 1024;

private:
    void readMore();
    void parse();
    void refuse(int status);
    void writeOut(const WireAnswer& answer, const Delivery& delivery);
    void finishAnswer(bool close);

    QPointer<QTcpSocket> socket_;
    qint64 serial_;
    Handler handler_;
    QByteArray buffer_;
    bool busy_ = false;
    bool closeAfter_ = false;
};

QByteArray reasonPhrase(int status);

} // namespace tavori::nassim
