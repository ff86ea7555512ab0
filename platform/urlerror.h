#pragma once

#include <QAbstractSocket>
#include <QString>

#include <exception>

namespace tavori {

// A transport failure of an HTTP request: no HTTP answer arrived. An answer with a status,
// whatever the status, is never one of these.
struct UrlError : std::exception {
    enum class Code {
        unknown,
        cancelled,
        badURL,
        timedOut,
        unsupportedURL,
        cannotFindHost,
        cannotConnectToHost,
        networkConnectionLost,
        dnsLookupFailed,
        httpTooManyRedirects,
        resourceUnavailable,
        notConnectedToInternet,
        badServerResponse,
        secureConnectionFailed,
        serverCertificateUntrusted,
        dataLengthExceedsMaximum,
    };

    explicit UrlError(Code code, int qtError = 0) : code(code), qtError(qtError) {}

    Code code;
    int qtError; // the socket error that led here, for tests; never shown

    // The user text: our own fixed table, never Qt's English text (which carries the address).
    QString localizedDescription() const;
    const char* what() const noexcept override { return "transport error"; }

    // How a socket's error maps onto a code when the exchange did not end by our own abort.
    static Code fromSocket(QAbstractSocket::SocketError error);
};

} // namespace tavori
