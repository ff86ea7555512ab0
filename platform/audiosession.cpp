#include "platform/audiosession.h"

namespace tavori {

// One instance per process, created on first use.
AudioSession& AudioSession::shared() {
    static AudioSession session;
    return session;
}

} // namespace tavori
