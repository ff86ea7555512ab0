/*
 * Keeps one TCP connection to a relay region alive on its own thread and carries datagrams over
 * it. run loops: connectTo resolves and connects with a timeout that the wake eventfd can cut
 * short, then session runs the challenge, hello and welcome exchange and relays frames. After each
 * session the link is marked down, its queue is discarded, and it pauses up to a second before
 * reconnecting. send, called from other threads, appends whole frames to outbox under outMutex and
 * wakes the thread, which swaps the outbox out and writes it at its own pace.
 */
#include "tailnet/relaylink.h"

#include "tailnet/crypto.h"
#include "tailnet/relayprotocol.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tailnet {
namespace {

// Bounds both the wait for a TCP connect and the time from connect to a verified welcome.
constexpr int kConnectTimeoutMs = 5000;
constexpr int kRetryPauseMs = 1000;

// Tries each resolved address in turn until one connects; returns -1 when resolution fails, no
// address connects within the timeout, or the wake eventfd fires while waiting.
int connectTo(const std::string& host, std::uint16_t port, int wakeFd) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        // A non-blocking connect normally reports EINPROGRESS; completion then shows as
        // writability and its outcome is read from SO_ERROR.
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            close(fd);
            fd = -1;
            continue;
        }
        pollfd pfd[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        int err = 0;
        socklen_t len = sizeof err;
        // A timeout, a signal on the wake descriptor or a pending socket error each abandon this
        // address and move on to the next.
        if (poll(pfd, 2, kConnectTimeoutMs) <= 0 || pfd[1].revents ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) || err) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        // Turns off Nagle batching so each queued frame goes out without waiting for more data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

} // namespace

RelayLink::RelayLink(RelayRegion region, const Key& nodePrivate, OnPacket onPacket,
                     std::function<void()> onUp)
    : config(std::move(region)), nodePrivate(nodePrivate), onPacket(std::move(onPacket)),
      onUp(std::move(onUp)) {
    // Interrupts the thread's poll calls for new outbound data or a stop; non-blocking so a drain
    // read never stalls.
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

RelayLink::~RelayLink() {
    stop();
    // Wiped only after stop has joined the thread, so no session still reads the key.
    crypto::wipe(nodePrivate.data(), nodePrivate.size());
    if (wakeFd >= 0)
        close(wakeFd);
}

void RelayLink::start() {
    thread = std::thread([this] { run(); });
}

void RelayLink::stop() {
    // Set before the wake so the woken thread sees it on its next loop check.
    stopping = true;
    wake();
    if (thread.joinable())
        thread.join();
}

void RelayLink::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
}

void RelayLink::send(const Key& destination, const std::uint8_t* data, std::size_t size) {
    // Drops sends while down, and when the 32-byte key plus the datagram would exceed kMaxPayload:
    // with 71680 bytes allowed, a 71649-byte datagram is dropped.
    if (!up || size > relay::kMaxPayload - 32)
        return;
    auto f = relay::frame(relay::FrameType::Send, destination.data(), 32, data, size);
    {
        std::lock_guard g(outMutex);
        // The bound counts whole frames, so a frame is never split: it either fits entirely or is
        // not queued.
        if (outbox.size() + f.size() > relay::kMaxQueuedBytes)
            return; // a full relay link drops, as a congested network would
        outbox.insert(outbox.end(), f.begin(), f.end());
    }
    wake();
}

void RelayLink::run() {
    while (!stopping) {
        int fd = connectTo(config.host, config.port, wakeFd);
        if (fd >= 0) {
            // up is cleared and the outbox emptied after every session, so frames queued for a
            // dead connection are not sent on the next one.
            session(fd);
            up = false;
            close(fd);
            std::lock_guard g(outMutex);
            outbox.clear();
        }
        if (stopping)
            break;
        // A wake from stop or send ends the pause early; the counter is then drained so the next
        // poll does not return at once.
        pollfd pfd{wakeFd, POLLIN, 0};
        poll(&pfd, 1, kRetryPauseMs);
        std::uint64_t drain;
        [[maybe_unused]] auto n = read(wakeFd, &drain, sizeof drain);
    }
}

// Returns false on a failed connection, a handshake not finished in time, or a welcome that does
// not verify; true only when stopping.
bool RelayLink::session(int fd) {
    relay::FrameReader reader;
    std::uint8_t challenge[relay::kChallengeSize] = {};
    bool haveChallenge = false;
    std::vector<std::uint8_t> buf(128 * 1024), payload, pending;
    std::size_t pendingOffset = 0;
    auto handshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (!stopping) {
        // Takes the whole outbox only once the previous batch is fully written, so frames stay in
        // order and a partial write resumes at pendingOffset.
        if (pendingOffset == pending.size()) {
            pending.clear();
            pendingOffset = 0;
            std::lock_guard g(outMutex);
            pending.swap(outbox);
        }
        // POLLOUT is asked for only with bytes to send; otherwise an always-writable socket would
        // spin the loop.
        pollfd pfd[2] = {{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                         {wakeFd, POLLIN, 0}};
        // Until the welcome verifies, the session lasts at most kConnectTimeoutMs; afterwards the
        // 500 ms poll only keeps the loop checking stopping.
        if (!up && std::chrono::steady_clock::now() > handshakeDeadline)
            return false;
        if (poll(pfd, 2, 500) < 0 && errno != EINTR)
            return false;
        if (pfd[1].revents) {
            std::uint64_t drain;
            [[maybe_unused]] auto n = read(wakeFd, &drain, sizeof drain);
        }
        if (pfd[0].revents & POLLOUT) {
            ssize_t n =
                ::send(fd, pending.data() + pendingOffset, pending.size() - pendingOffset, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                pendingOffset += static_cast<std::size_t>(n);
        }
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                reader.feed(buf.data(), static_cast<std::size_t>(n));
            relay::FrameType type;
            // A single read may carry several frames or part of one; every complete frame buffered
            // so far is handled.
            while (reader.next(type, payload)) {
                // Only the first correctly sized challenge is answered; the hello is appended
                // straight to pending and goes out on the next writable poll.
                if (type == relay::FrameType::Challenge && !haveChallenge &&
                    payload.size() == relay::kChallengeSize) {
                    std::copy(payload.begin(), payload.end(), challenge);
                    haveChallenge = true;
                    auto hello = relay::sealHello(nodePrivate, config.relayKey, challenge);
                    if (hello.empty())
                        return false;
                    auto f = relay::frame(relay::FrameType::Hello, hello.data(), hello.size());
                    pending.insert(pending.end(), f.begin(), f.end());
                } else if (type == relay::FrameType::Welcome && haveChallenge && !up) {
                    if (!relay::openWelcome(payload, config.relayKey, nodePrivate, challenge))
                        return false; // not the relay the address names
                    up = true;
                    if (onUp)
                        onUp();
                } else if (type == relay::FrameType::Recv && up && payload.size() > 32) {
                    Key source;
                    std::copy(payload.begin(), payload.begin() + 32, source.begin());
                    onPacket(config.id, source, payload.data() + 32, payload.size() - 32);
                }
                // Anything else is dropped: the relay only forwards end-to-end protected packets.
            }
            // An oversized length leaves the stream unsynchronised, so the connection is dropped.
            if (reader.broken)
                return false;
        }
    }
    return true;
}

} // namespace tailnet
