/*
 * Classifies captured errors. is tests for a NetworkError of one kind. permitsFailover decides
 * whether a failure may move traffic to another route: HTTP 500 to 599 and a set of
 * connection-level URL errors do, while other HTTP statuses, other URL codes, other exception
 * types and a null pointer do not.
 */
#include "brindle/network/networkerror.h"

#include "platform/urlerror.h"

namespace brindle::network {

bool NetworkError::is(const std::exception_ptr& error, Kind kind) {
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        return e.kind == kind;
    } catch (...) {
        return false;
    }
}

bool FailurePolicy::permitsFailover(const std::exception_ptr& error) {
    // Checked first, because rethrowing a null exception_ptr is not allowed.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        return e.kind == NetworkError::Kind::http && e.httpStatus >= 500 && e.httpStatus <= 599;
    } catch (const tavori::UrlError& e) {
        using C = tavori::UrlError::Code;
        switch (e.code) {
        case C::timedOut:
        case C::cannotFindHost:
        case C::cannotConnectToHost:
        case C::networkConnectionLost:
        case C::dnsLookupFailed:
        case C::notConnectedToInternet:
        case C::resourceUnavailable:
            return true;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

} // namespace brindle::network
