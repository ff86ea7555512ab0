// The tunnel's receive window against the kernel's TCP as the sender: wireguard-go in a network
// namespace made by the test, a sender behind it writing a counted byte pattern, and a reader on
// the bridge's loopback port that takes it slowly (the window shrinks and closes) and then at full
// speed (the window grows). A window that grows without giving back what it held leaves the
// kernel's sender waiting on a closed window: the transfer stalls.
#include "wireguardgopeer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each connection gets kWords 8-byte words, word i holding i (little-endian), then a close.
constexpr std::uint64_t kWords = 5u << 20; // 40 MB
constexpr char kSender[] = R"(
import array, socket, sys, threading
data = array.array('Q', range(int(sys.argv[1]))).tobytes()
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('::', 1988))
s.listen(8)
def serve(c):
    try:
        c.sendall(data)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

std::uint8_t patternByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset / 8) >> (8 * (offset % 8)));
}

class KernelSender : public WireGuardGoPeer {
protected:
    KernelSender()
        : WireGuardGoPeer({.nsPrefix = "tvww",
                           .devPrefix = "tvx",
                           .vethPrefix = "tvy",
                           .net = "10.215",
                           .tools = {"wireguard-go", "wg", "ip", "python3"},
                           .script = kSender,
                           .scriptArgs = {std::to_string(kWords)},
                           .port = 1988,
                           .server = "the sender"}) {}

    // A client identity configured on the server, and the bridge's loopback port for it.
    std::uint64_t open(std::int32_t& port) { return WireGuardGoPeer::open(addClient(), port); }
};

TEST_F(KernelSender, SlowThenFastReaderGetsEverythingInOrder) {
    std::int32_t port = 0;
    std::uint64_t h = open(port);
    ASSERT_GT(port, 0);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small buffer here, so a slow read reaches the tunnel's window instead of piling up in the
    // loopback socket.
    int buffer = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    // A correctness bound, not a speed one: a normal run takes about twenty seconds, most of them slow.
    const auto deadline = Clock::now() + 90s;
    const std::uint64_t total = kWords * 8;
    std::uint64_t got = 0;
    std::vector<std::uint8_t> buf(256 * 1024);
    bool ended = false;
    std::uint64_t mismatchAt = total;
    // Reads up to `size` bytes once data comes; false at the end of the stream or the deadline.
    auto readSome = [&](std::size_t size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        ssize_t n = recv(fd, buf.data(), std::min(size, buf.size()), 0);
        if (n <= 0) {
            ended = true;
            return false;
        }
        for (ssize_t i = 0; i < n && mismatchAt == total; ++i)
            if (buf[std::size_t(i)] != patternByte(got + std::uint64_t(i)))
                mismatchAt = got + std::uint64_t(i);
        got += std::uint64_t(n);
        return mismatchAt == total;
    };
    // Slow phases (about 100 kB/s) take the window down to its least, long enough for it to halve
    // from its largest; each fast phase then grows it, often at once to the stack's whole window,
    // with the held-back part to give back. Several rounds, as a loaded machine may grow it slower.
    bool going = true;
    for (int phase = 0; going && phase < 8; ++phase) {
        const auto slowUntil = Clock::now() + 2s;
        while (going && Clock::now() < slowUntil) {
            going = readSome(2048);
            std::this_thread::sleep_for(20ms);
        }
        const std::uint64_t fastUntil = got + 4 * 1024 * 1024;
        while (going && got < fastUntil)
            going = readSome(buf.size());
    }
    while (going)
        going = readSome(buf.size());
    close(fd);
    BRTailcatClose(h);

    EXPECT_EQ(mismatchAt, total) << "the byte at " << mismatchAt << " is not the sender's";
    EXPECT_TRUE(ended) << "the stream stalled after " << got << " of " << total << " bytes";
    EXPECT_EQ(got, total);
}

} // namespace
