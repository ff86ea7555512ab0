// Closing a tunnel ends the connections it forwards by itself. The tailnet client's own close
// would end those it carries as well, so here the forwards reach a far side on loopback that
// the client does not own: only the tunnel's teardown can end them.
#include "peerprocess.h"

#include "tunnel.h"

#include "tailnet/key.h"

#include "casenames.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// The far end of every dial: echoes until the caller stops sending and then keeps its end open,
// or sends without end.
class FarSide {
public:
    enum class Mode { echo, source };

    explicit FarSide(Mode mode) : mode(mode) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && listen(listener, 16) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
            port = ntohs(sin.sin_port);
        acceptor = std::thread([this] {
            for (;;) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::lock_guard g(mutex);
                fds.push_back(fd);
                served.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~FarSide() {
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        {
            std::lock_guard g(mutex);
            stopping = true;
            for (int fd : fds)
                ::shutdown(fd, SHUT_RDWR);
        }
        ending.notify_all();
        for (auto& t : served)
            t.join();
        for (int fd : fds)
            close(fd);
        close(listener);
    }
    FarSide(const FarSide&) = delete;
    FarSide& operator=(const FarSide&) = delete;

    std::uint16_t port = 0;

private:
    void serve(int fd) {
        std::vector<char> buf(65536, 's');
        if (mode == Mode::source) {
            while (send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
            }
            return;
        }
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0 || send(fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        std::unique_lock g(mutex);
        ending.wait(g, [this] { return stopping; });
    }

    Mode mode;
    int listener = -1;
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable ending;
    bool stopping = false;
    std::vector<int> fds;
    std::vector<std::thread> served;
};

tailcatbridge::Tunnel::Dial dialTo(std::uint16_t port) {
    return [port](const tailnet::CancelToken&, std::uint16_t,
                  std::string& error) -> std::unique_ptr<tailnet::Conn> {
        int fd = connectLoopback(port);
        if (fd < 0) {
            error = "refused";
            return nullptr;
        }
        return std::make_unique<tailnet::SocketConn>(fd);
    };
}

// Whether the peer ends the connection within `timeoutMs` (data before the end is read and
// dropped); false when it is still open.
bool endsWithin(int fd, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
}

struct TeardownCase {
    const char* name;
    FarSide::Mode mode;
    bool callerStopsSending;
};

class Teardown : public testing::TestWithParam<TeardownCase> {};

TEST_P(Teardown, ClosingTheTunnelEndsEveryForwardedConnection) {
    const auto& c = GetParam();
    FarSide far(c.mode);
    ASSERT_NE(far.port, 0);
    // Never dialled: its close touches none of the forwards.
    auto client = std::make_shared<tailnet::Client>(std::string(), tailnet::generatePrivateKey(), nullptr);
    auto tunnel =
        std::make_shared<tailcatbridge::Tunnel>(client, 7, tailcatbridge::Timeouts{}, dialTo(far.port));
    std::int32_t code = -1;
    const std::int32_t port = tunnel->start(code);
    ASSERT_EQ(code, BRTailcatErrorNone);

    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    if (c.mode == FarSide::Mode::echo) {
        send(fd, "x", 1, MSG_NOSIGNAL);
        ASSERT_EQ(readAll(fd, 5000, 1), "x");
    } else {
        ASSERT_GE(readAll(fd, 5000, 100000).size(), 100000u);
    }
    if (c.callerStopsSending)
        shutdown(fd, SHUT_WR);
    std::int32_t active = -1;
    tunnel->stateOf(nullptr, &active);
    EXPECT_EQ(active, 1);

    tunnel->shutdown();
    EXPECT_TRUE(endsWithin(fd, 5000)) << "the forwarded connection outlived its tunnel";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, Teardown,
                         testing::Values(TeardownCase{"idle", FarSide::Mode::echo, false},
                                         TeardownCase{"callerStoppedSending", FarSide::Mode::echo, true},
                                         TeardownCase{"streaming", FarSide::Mode::source, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
