// The tunnel core with shortened dial time-outs, so that expiry is seen without long waits.
#include "peerprocess.h"

#include "tunnel.h"

#include "tailnet/key.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tailcatbridge::Timeouts;

// Both time-outs at 400 ms, which the warm-up test's bounds of 350 ms to 3 s are set around.
const Timeouts kShort{std::chrono::milliseconds(400), std::chrono::milliseconds(400)};

// A fresh random private key in printed form, since makeTunnelWithPort takes the key as text.
std::string key() {
    return tailnet::printPrivateKey(tailnet::generatePrivateKey());
}

TEST(Timeouts, WarmUpThatNobodyAnswersExpiresWithFive) {
    // The node advertises an endpoint where nothing answers, so the warm-up can only run out of
    // time.
    PeerProcess node(
        {TUNNEL_PEER, "node", "--http", "1987", "--no-listen-endpoint", "--endpoint", "127.0.0.1:9"});
    ASSERT_TRUE(node.ready());
    std::int32_t code = -1;
    auto tunnel =
        tailcatbridge::makeTunnelWithPort(node["address"].c_str(), key().c_str(), 1987, code, kShort);
    ASSERT_TRUE(tunnel);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(tunnel->start(code), 0);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(code, BRTailcatErrorWarmUpFailed);
    // The lower bound shows that start waited for the time-out rather than failing at once; 350 ms
    // leaves slack below 400.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
    std::int32_t err = -1;
    EXPECT_EQ(tunnel->stateOf(&err, nullptr), BRTailcatStateFailed);
    EXPECT_EQ(err, BRTailcatErrorWarmUpFailed);
    tunnel->shutdown();
    EXPECT_EQ(tunnel->stateOf(&err, nullptr), BRTailcatStateClosed);
    EXPECT_EQ(err, BRTailcatErrorWarmUpFailed); // a closed tunnel keeps its last code
}

TEST(Timeouts, ForwardToAVanishedNodeExpiresWithEightAndTheTunnelKeepsRunning) {
    auto node = std::make_unique<PeerProcess>(std::vector<std::string>{TUNNEL_PEER, "node", "--echo", "7"});
    ASSERT_TRUE(node->ready());
    std::int32_t code = -1;
    auto tunnel =
        tailcatbridge::makeTunnelWithPort((*node)["address"].c_str(), key().c_str(), 7, code, kShort);
    ASSERT_TRUE(tunnel);
    std::int32_t port = tunnel->start(code);
    ASSERT_EQ(code, 0);
    // Destroying the PeerProcess closes its input and kills it if it lingers, so the tunnel gets
    // no notice.
    node.reset(); // the far side is gone without a word
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // The forward's dial gives up after its short time-out, and the bridge then closes the
    // accepted connection, well within 3 s.
    EXPECT_EQ(readAll(fd, 3000), ""); // dropped once the dial gives up
    close(fd);
    std::int32_t err = -1, active = -1;
    // The active count can lag behind the close, so it is polled up to 50 times at 20 ms, about
    // one second.
    for (int i = 0; i < 50 && active != 0; ++i) {
        std::this_thread::sleep_for(20ms);
        tunnel->stateOf(&err, &active);
    }
    // A failed forward is recorded as the last error but leaves the tunnel running for new
    // connections.
    EXPECT_EQ(tunnel->stateOf(&err, &active), BRTailcatStateRunning);
    EXPECT_EQ(err, BRTailcatErrorForwardDialFailed);
    EXPECT_EQ(active, 0);
    tunnel->shutdown();
}

TEST(Trim, RemovesAsciiAndUnicodeSpaceAtBothEndsOnly) {
    EXPECT_EQ(tailcatbridge::trimmed(" \t\r\n a b \v\f"), "a b");
    // Non-breaking space, line separator, ideographic space and NEL are trimmed like ASCII space.
    EXPECT_EQ(tailcatbridge::trimmed("\u00a0\u2028x\u3000\u0085"), "x");
    EXPECT_EQ(tailcatbridge::trimmed("   "), "");
    EXPECT_EQ(tailcatbridge::trimmed("\xc2"), "\xc2"); // a cut sequence is kept
}

} // namespace
