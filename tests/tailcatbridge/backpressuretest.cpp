// A reader far slower than the tunnel, through the real bridge and our NAS-side node (a separate
// process: lwIP is one per process): the stack holds only a bounded amount for it, the sender is
// held back, and every byte arrives once and in order, before and after the reader speeds up.
#include "peerprocess.h"

#include "tunnel.h"

#include "tailnet/key.h"
#include "tailnet/netstack.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int kCounter = 5202;

// What the stack may hold for a reader that keeps up with nothing: its smallest window (128 kB),
// doubled at most twice while the bridge fills the accepted socket's buffers at the start.
constexpr std::size_t kHeldBound = 512 * 1024;
// Between the counter service and the reader: the node's queue of bytes not sent yet (64 kB once
// our window is closed), our window, the bridge's copy buffer and the accepted socket's buffers
// on both ends (under 400 kB). A sender that queues its whole send buffer (1 MB) is past it.
constexpr std::uint64_t kPathBound = 1280 * 1024;

// Reads the counter stream and checks each 64-bit counter against the next one due.
class CounterReader {
public:
    explicit CounterReader(int fd) : fd(fd) {}

    // Reads up to `size` bytes (one call), false at the end of the stream or on a wrong byte.
    bool readSome(std::size_t size) {
        std::uint8_t buf[65536];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        ssize_t n = recv(fd, buf, std::min(size, sizeof buf), 0);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i, ++total) {
            const std::uint64_t counter = total / 8;
            if (buf[i] != static_cast<std::uint8_t>(counter >> (8 * (total % 8)))) {
                wrongAt = static_cast<std::int64_t>(total);
                return false;
            }
        }
        return true;
    }

    std::uint64_t total = 0;
    std::int64_t wrongAt = -1;

private:
    int fd;
};

std::uint64_t written(PeerProcess& node) {
    node.command("written");
    return std::stoull(node["written"]);
}

TEST(Backpressure, ASlowReaderHoldsTheSenderBackAndLosesNothing) {
    PeerProcess node({TUNNEL_PEER, "node", "--counter", std::to_string(kCounter)});
    ASSERT_TRUE(node.ready());
    std::int32_t code = -1;
    auto tunnel = tailcatbridge::makeTunnelWithPort(
        node["address"].c_str(), tailnet::printPrivateKey(tailnet::generatePrivateKey()).c_str(), kCounter,
        code, tailcatbridge::Timeouts{});
    ASSERT_TRUE(tunnel);
    const std::int32_t port = tunnel->start(code);
    ASSERT_EQ(code, 0);
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // A small receive buffer, as a player that takes what it shows: the backlog cannot hide in it.
    int small = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    CounterReader reader(fd);

    // About 200 kB/s for three seconds, where the tunnel carries many megabytes a second.
    std::size_t heldMost = 0;
    const auto slowUntil = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < slowUntil) {
        ASSERT_TRUE(reader.readSome(8 * 1024)) << "wrong byte at " << reader.wrongAt;
        heldMost = std::max(heldMost, tailnet::Netstack::unreadBytes());
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_LE(heldMost, kHeldBound);
    EXPECT_GT(heldMost, 0u); // the stack did take in more than the reader took
    const std::uint64_t sent = written(node);
    EXPECT_LE(sent, reader.total + kPathBound) << "the sender was not held back";

    // A reader that now takes everything, for long enough that the window grows to the stack's
    // own, gets every byte in order and never waits long for the next.
    const auto fastUntil = std::chrono::steady_clock::now() + 3s;
    const std::uint64_t slowTotal = reader.total;
    while (std::chrono::steady_clock::now() < fastUntil)
        ASSERT_TRUE(reader.readSome(65536)) << "stalled or wrong byte at " << reader.wrongAt;
    EXPECT_GT(reader.total - slowTotal, 8u * 1024 * 1024);
    close(fd);
    tunnel->shutdown();
}

} // namespace
