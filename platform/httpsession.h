#pragma once

#include "platform/canceltoken.h"
#include "platform/clock.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <qcoro/qcorotask.h>

#include <memory>

namespace tavori {

struct HttpSessionOptions {
    // Redirects are refused (the 3xx is the answer) unless this is set; when followed, the
    // Authorization header goes on only to the same host and port, over the same scheme or
    // from http to https.
    bool followRedirects = false;
    // Without cookies the session keeps no cookie store at all; with them, a fresh one.
    bool cookies = false;
    // Trusted in addition to the system's authorities, for this session only.
    QList<QSslCertificate> caCertificates;
    // Time-outs run on this clock (the real one when empty).
    std::shared_ptr<Clock> clock;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET";
    QByteArray url; // percent-encoded, as it goes on the wire
    HttpHeaders headers;
    QByteArray body;
    double idleTimeout = 60; // seconds without progress before it times out; 0 = never
    double totalTimeout = 0; // seconds for the whole exchange, redirects included; 0 = no limit
    qint64 bodyLimit = -1;   // stop reading once the body passes this many bytes; -1 = no limit
    bool statusOnly = false; // end the exchange once the status and headers are in; no body is read
};

struct HttpResponse {
    QByteArray url; // where the answer came from (after redirects that were followed)
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    // The body passed the request's limit and reading stopped there; status and headers are real.
    bool bodyOverLimit = false;

    QByteArray header(QByteArrayView name) const; // first match, case-insensitive; empty when absent
};

// One HTTP session: no cache, our own time-outs (so a time-out and a cancel stay apart),
// no proxy. A reply with a status is an answer whatever the status; anything else throws
// `UrlError`. Cancelling the token aborts the exchange with `UrlError::Code::cancelled`.
class HttpSession {
public:
    explicit HttpSession(HttpSessionOptions options = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    QCoro::Task<HttpResponse> send(HttpRequest request, CancelToken token = {});

    // "Basic " + base64 of user:password, as the Authorization header value.
    static QByteArray basicAuthorization(const QString& user, const QString& password);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tavori
