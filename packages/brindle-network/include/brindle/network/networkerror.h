#pragma once

#include <QtGlobal>

#include <exception>

namespace brindle::network {

// The package's error. It carries no text: callers word it themselves.
struct NetworkError : std::exception {
    enum class Kind {
        http,                 // a reply whose status is not an accepted one
        storage,              // the secure store failed
        invalidConfiguration, // a component was set up with unusable settings
        loginRequired,        // no usable platform session, or the platform answered 401
        invalidResponse,      // a reply or a tunnel configuration failed our checks
        superseded,           // overtaken by a newer operation
        noRoute,              // no reachable route
    };

    static NetworkError http(qint64 status) { return NetworkError(Kind::http, status, 0); }
    static NetworkError storage(qint32 status) { return NetworkError(Kind::storage, 0, status); }
    static NetworkError invalidConfiguration() { return NetworkError(Kind::invalidConfiguration); }
    static NetworkError loginRequired() { return NetworkError(Kind::loginRequired); }
    static NetworkError invalidResponse() { return NetworkError(Kind::invalidResponse); }
    static NetworkError superseded() { return NetworkError(Kind::superseded); }
    static NetworkError noRoute() { return NetworkError(Kind::noRoute); }

    Kind kind;
    qint64 httpStatus = 0;    // with `http`
    qint32 storageStatus = 0; // with `storage`

    const char* what() const noexcept override { return "network error"; }

    // Whether a caught error is this error of that kind.
    static bool is(const std::exception_ptr& error, Kind kind);

private:
    explicit NetworkError(Kind kind, qint64 httpStatus = 0, qint32 storageStatus = 0)
        : kind(kind), httpStatus(httpStatus), storageStatus(storageStatus) {}
};

// Whether an error is a route failure after which another route is worth trying: an HTTP 5xx
// status, or a transport failure that says the peer could not be reached (time-out, unknown
// host, refused or lost connection, failed name lookup, no network, resource unavailable).
// A cancellation, every other status and every other error type give false.
namespace FailurePolicy {
bool permitsFailover(const std::exception_ptr& error);
} // namespace FailurePolicy

} // namespace brindle::network
