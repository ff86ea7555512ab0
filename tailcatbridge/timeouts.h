#pragma once

#include <chrono>

namespace tailcatbridge {

// How long a tunnel's dials may take. Fixed for the library; a test of the core may shorten them.
struct Timeouts {
    std::chrono::milliseconds warmUp{25'000};
    std::chrono::milliseconds forward{20'000};
};

} // namespace tailcatbridge
