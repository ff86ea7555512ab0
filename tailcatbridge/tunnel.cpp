/*
 * Builds and runs one handle's tunnel. makeTunnelWithPort checks the address text, key and port,
 * then creates a Tunnel. Tunnel::start moves it from idle to starting, dials the remote port once
 * as a warm-up, and opens an IPv4 loopback listener. A detached accept thread then hands each
 * accepted connection to a detached forward thread, which dials the remote port and proxies
 * between the two. State, error code, listener and connection set are guarded by mu, while slots
 * use an atomic counter. Threads capture shared_from_this, so a Tunnel must be owned by a
 * shared_ptr; shutdown cancels ctx and with it every child token of a dial in flight.
 */
#include "tunnel.h"

#include "tailnet/address.h"
#include "tailnet/crypto.h"
#include "tailnet/key.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tailcatbridge {
namespace {

// Log sink handed to the client; every message is dropped.
void discardLog(const char*) {}

// Length of a white-space character of UTF-8 at `p` (ASCII and the Unicode spaces and line
// separators), 0 when there is none.
std::size_t spaceAt(const unsigned char* p, std::size_t left) {
    // Space, or any byte from tab through carriage return.
    if (left >= 1 && (p[0] == ' ' || (p[0] >= '\t' && p[0] <= '\r')))
        return 1;
    if (left >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0))
        return 2;
    if (left >= 3) {
        // Packs the three bytes big-endian so each three-byte sequence compares as one number,
        // e.g. bytes E2 80 80 give 0xE28080.
        unsigned c = unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
        if (c == 0xE19A80 || (c >= 0xE28080 && c <= 0xE2808A) || c == 0xE280A8 || c == 0xE280A9 ||
            c == 0xE280AF || c == 0xE2819F || c == 0xE38080)
            return 3;
    }
    // Also 0 when fewer bytes remain than a candidate sequence needs.
    return 0;
}

// Looks back from `end` for a space sequence that ends exactly there: each length 1, 2, 3 is tried
// by calling spaceAt with only that many bytes, so a match must fill them exactly.
std::size_t spaceBefore(const unsigned char* begin, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (spaceAt(begin + end - len, len) == len)
            return len;
    return 0;
}

} // namespace

// `text` must not be NULL (strlen); leading spaces are skipped first, then trailing ones, stopping
// at `begin` so an all-space text yields "". Example: "  tcAB\t" gives begin 2, end 6, "tcAB".
std::string trimmed(const char* text) {
    auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t begin = 0, end = std::strlen(text);
    while (begin < end) {
        std::size_t n = spaceAt(p + begin, end - begin);
        if (!n)
            break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = spaceBefore(p + begin, end - begin);
        if (!n)
            break;
        end -= n;
    }
    return std::string(text + begin, end - begin);
}

std::shared_ptr<Tunnel> makeTunnelWithPort(const char* address, const char* privateKey,
                                           std::int32_t remotePort, std::int32_t& code, Timeouts timeouts) {
    if (!address || !privateKey) {
        code = BRTailcatErrorBadAddress;
        return nullptr;
    }
    // Through uint32_t a negative port becomes huge and fails the upper bound, e.g. -1 becomes
    // 4294967295.
    auto port = static_cast<std::uint32_t>(remotePort);
    if (port == 0 || port > 65535) {
        code = BRTailcatErrorBadPort;
        return nullptr;
    }
    std::string server = trimmed(address);
    // Length bounds apply to the trimmed text, and the "tc" prefix is required here even though
    // parseTunnelAddress would accept text without it.
    auto parsed = server.size() >= kMinAddress && server.size() <= kMaxAddress &&
                          server.starts_with(tailnet::kAddressPrefix)
                      ? tailnet::parseTunnelAddress(server)
                      : std::nullopt;
    // A server node key of small order can never answer a handshake: refused here, not after the warm-up.
    if (!parsed || tailnet::hasSmallOrder(parsed->serverNode) || tailnet::isZero(parsed->serverDisco)) {
        // A zero disco key is refused alongside a zero or small-order node key.
        code = BRTailcatErrorBadAddress;
        return nullptr;
    }
    std::string keyText = trimmed(privateKey);
    auto key = tailnet::parsePrivateKey(keyText);
    // The trimmed copy of the key text is wiped once parsed, whether or not parsing succeeded.
    tailnet::crypto::wipe(keyText.data(), keyText.size());
    if (!key || tailnet::isZero(*key)) {
        code = BRTailcatErrorBadKey;
        return nullptr;
    }
    // The client gets the trimmed address text, not the caller's.
    auto client = std::make_shared<tailnet::Client>(server, *key, discardLog);
    // The parsed key is wiped once the client has been built from it.
    tailnet::crypto::wipe(key->data(), key->size());
    code = BRTailcatErrorNone;
    return std::make_shared<Tunnel>(std::move(client), static_cast<std::uint16_t>(port), timeouts);
}

Tunnel::Tunnel(std::shared_ptr<tailnet::Client> c, std::uint16_t port, Timeouts t, Dial dial)
    : client(std::move(c)), remotePort(port), dialTCP(std::move(dial)), timeouts(t) {
    // Without a test dial, dials go to the client; the lambda holds its own reference to the
    // client.
    if (!dialTCP)
        dialTCP = [cl = client](const tailnet::CancelToken& token, std::uint16_t p, std::string& error) {
            return cl->dialTCP(token, p, error);
        };
}

void Tunnel::setFailure(std::int32_t code) {
    std::lock_guard g(mu);
    // Closed is final: a late failure never overrides it.
    if (state == BRTailcatStateClosed)
        return;
    state = BRTailcatStateFailed;
    errorCode = code;
}

bool Tunnel::track(const std::shared_ptr<tailnet::Conn>& conn) {
    std::lock_guard g(mu);
    // Checked under mu, the same lock shutdown holds while setting Closed and copying the set, so
    // each connection is either in shutdown's snapshot and closed there, or refused here.
    if (state != BRTailcatStateRunning || ctx.isCancelled())
        return false;
    connections.insert(conn);
    return true;
}

void Tunnel::forget(const std::shared_ptr<tailnet::Conn>& conn) {
    std::lock_guard g(mu);
    connections.erase(conn);
}

bool Tunnel::takeSlot() {
    int n = capacity.load();
    // compare_exchange_weak reloads `n` on failure, so the bound is checked again each try; at
    // most kCapacity (32) slots are held.
    while (n < kCapacity)
        if (capacity.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

void Tunnel::releaseSlot() {
    capacity.fetch_sub(1);
}

std::int32_t Tunnel::start(std::int32_t& code) {
    {
        std::lock_guard g(mu);
        // Only one start per tunnel; any later call gets NotIdle.
        if (state != BRTailcatStateIdle) {
            code = BRTailcatErrorNotIdle;
            return 0;
        }
        state = BRTailcatStateStarting;
    }
    // Child of ctx, so shutdown cancels the warm-up; it expires after timeouts.warmUp (25 s by
    // default).
    auto warmUp = ctx.child(timeouts.warmUp);
    std::unique_ptr<tailnet::Conn> conn;
    std::string error;
    {
        // Held across the dial so the client is not closed by shutdown while this dial runs.
        std::lock_guard g(initialization);
        if (!ctx.isCancelled())
            conn = dialTCP(warmUp, remotePort, error);
    }
    // Drops the child's callback from ctx so finished dials do not pile up there.
    warmUp.release();
    if (!conn) {
        code = ctx.isCancelled() ? BRTailcatErrorCancelled : BRTailcatErrorWarmUpFailed;
        setFailure(code);
        return 0;
    }
    // The warm-up only proves the server port answers; its connection is not kept.
    conn->close();
    conn.reset();

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Port stays 0, so the kernel picks a free port; getsockname reads it back.
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        code = BRTailcatErrorListenerFailed;
        setFailure(code);
        return 0;
    }
    {
        std::lock_guard g(mu);
        // Shutdown may have run while the listener was being set up and could not see this
        // descriptor, so it is closed here.
        if (ctx.isCancelled() || state == BRTailcatStateClosed) {
            ::close(fd);
            code = BRTailcatErrorCancelled;
            return 0;
        }
        listener = fd;
        state = BRTailcatStateRunning;
        errorCode = BRTailcatErrorNone;
    }
    try {
        // The thread's reference keeps the tunnel alive after the handle is forgotten.
        std::thread([self = shared_from_this(), fd] { self->acceptLoop(fd); }).detach();
    } catch (const std::system_error&) {
        // No thread to serve the listener: the tunnel cannot run.
        setFailure(BRTailcatErrorListenerFailed);
        shutdown();
        ::close(fd);
        code = BRTailcatErrorListenerFailed;
        return 0;
    }
    code = BRTailcatErrorNone;
    return ntohs(sin.sin_port);
}

void Tunnel::acceptLoop(int fd) {
    for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // Transient failures of one pending connection do not end a healthy listener.
            if ((errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EAGAIN) &&
                !ctx.isCancelled())
                continue;
            break;
        }
        // Beyond capacity the connection is accepted and closed at once rather than left in the
        // backlog.
        if (!takeSlot()) {
            ::close(c);
            continue;
        }
        // A fixed send buffer: the kernel would grow it to megabytes for a reader that falls
        // behind, and a backlog there is as old as one anywhere else.
        int sendBuffer = kLoopbackSendBuffer;
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        auto accepted = std::make_shared<tailnet::SocketConn>(c);
        // Refused only after shutdown: the loop ends quietly without marking a failure.
        if (!track(accepted)) {
            releaseSlot();
            accepted->close();
            ::close(fd);
            return;
        }
        try {
            std::thread([self = shared_from_this(), accepted] { self->forward(accepted); }).detach();
        } catch (const std::system_error&) {
            // Out of threads: this connection is dropped like one beyond the capacity.
            accepted->close();
            forget(accepted);
            releaseSlot();
        }
    }
    // The loop ended without a cancel, so the listener itself broke.
    if (!ctx.isCancelled()) {
        setFailure(BRTailcatErrorListenerFailed);
        shutdown();
    }
    ::close(fd);
}

void Tunnel::forward(std::shared_ptr<tailnet::SocketConn> accepted) {
    // Each forward dial gets its own child of ctx, bounded by timeouts.forward (20 s by default).
    auto token = ctx.child(timeouts.forward);
    std::string error;
    std::unique_ptr<tailnet::Conn> dialled = dialTCP(token, remotePort, error);
    token.release();
    if (!dialled) {
        std::lock_guard g(mu);
        // A failed dial only records the code; the tunnel keeps running.
        if (state == BRTailcatStateRunning)
            errorCode = BRTailcatErrorForwardDialFailed;
    } else {
        std::shared_ptr<tailnet::Conn> remote(std::move(dialled));
        // If shutdown has already begun, the dialled connection is closed without proxying.
        if (track(remote)) {
            {
                std::lock_guard g(mu);
                if (state == BRTailcatStateRunning)
                    errorCode = BRTailcatErrorNone;
            }
            tailnet::proxy(*accepted, *remote);
            forget(remote);
        }
        remote->close();
    }
    // Both branches end here, so every slot taken in acceptLoop is released exactly once.
    accepted->close();
    forget(accepted);
    releaseSlot();
}

std::int32_t Tunnel::stateOf(std::int32_t* outError, std::int32_t* outActive) {
    std::lock_guard g(mu);
    if (outError)
        *outError = errorCode;
    if (outActive)
        *outActive = capacity.load();
    return state;
}

void Tunnel::shutdown() {
    std::call_once(closeOnce, [this] {
        // Cancelling first cancels dials in flight and lets the accept loop tell a teardown from a
        // listener failure.
        ctx.cancel();
        int l = -1;
        std::set<std::shared_ptr<tailnet::Conn>> snapshot;
        {
            std::lock_guard g(mu);
            // Set unconditionally, replacing Failed too.
            state = BRTailcatStateClosed;
            l = listener;
            listener = -1;
            // Copied so the connections are closed outside mu.
            snapshot = connections;
        }
        // The accept loop owns the descriptor; shutting it down wakes its accept.
        if (l >= 0)
            ::shutdown(l, SHUT_RDWR);
        for (const auto& c : snapshot)
            c->close();
        // The client closes once a warm-up still dialling has seen the cancel; off the caller's
        // thread when one can be had, here otherwise.
        auto closeClient = [self = shared_from_this()] {
            std::lock_guard g(self->initialization);
            self->client->close();
            self->closed = true;
        };
        try {
            std::thread(closeClient).detach();
        } catch (const std::system_error&) {
            closeClient();
        }
    });
}

} // namespace tailcatbridge
