#pragma once

#include "platform/httpsession.h"

#include <memory>

namespace tavori {

enum class Redirects { refused, followed };

// The session a client of a NAS's API talks through: its cookie jar is its own and goes with it.
std::shared_ptr<HttpSession> makeNasSession(Redirects redirects, std::shared_ptr<Clock> clock = {});

} // namespace tavori
