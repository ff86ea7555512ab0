/*
 * Builds the HTTP session for talking to a NAS, with cookies on, redirects followed only when
 * asked, and the given clock.
 */
#include "core/nassession.h"

namespace tavori {

std::shared_ptr<HttpSession> makeNasSession(Redirects redirects, std::shared_ptr<Clock> clock) {
    HttpSessionOptions options;
    options.followRedirects = redirects == Redirects::followed;
    options.cookies = true;
    options.clock = std::move(clock);
    return std::make_shared<HttpSession>(std::move(options));
}

} // namespace tavori
