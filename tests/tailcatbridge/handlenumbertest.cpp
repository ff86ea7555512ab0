// Handle numbering is process-wide, so it runs in a process of its own.
#include "tailcatbridge.h"

#include "tailnet/address.h"

#include <gtest/gtest.h>

// Handle 0 means failure, so numbering starts at 1 with the first create in this process that
// succeeds.
TEST(HandleNumbering, FirstIsOneAndFailedCreatesUseNoNumber) {
    tailnet::TunnelAddress a;
    a.serverNode.fill(1);
    a.serverDisco.fill(2);
    a.serverAddrs = {*tailnet::IpAddr::parse("100.64.0.1")};
    a.clientPrefixes = {{*tailnet::IpAddr::parse("100.64.0.0"), 10}};
    std::string addr = tailnet::printTunnelAddress(a);
    char* key = BRTailcatNewPrivateKey();
    EXPECT_EQ(BRTailcatCreateWithPort(addr.c_str(), key, 1987, nullptr), 1u);
    // A zero port, a null address and an unparsable key each return 0 and take no number, which is
    // why the next success is 2.
    EXPECT_EQ(BRTailcatCreateWithPort(addr.c_str(), key, 0, nullptr), 0u);
    EXPECT_EQ(BRTailcatCreateWithPort(nullptr, key, 1987, nullptr), 0u);
    EXPECT_EQ(BRTailcatCreateWithPort(addr.c_str(), "x", 1987, nullptr), 0u);
    std::uint64_t second = BRTailcatCreateWithPort(addr.c_str(), key, 1987, nullptr);
    EXPECT_EQ(second, 2u);
    // Both handles are closed before the next create, so freed numbers would be free to reuse.
    BRTailcatClose(1);
    BRTailcatClose(2);
    // Numbers are never reused.
    EXPECT_EQ(BRTailcatCreate(addr.c_str(), key, nullptr), 3u);
    BRTailcatFree(key);
}
