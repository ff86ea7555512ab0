// The tunnel core when the process runs out of threads or sockets, or the tunnel is closed just
// after its warm-up: it fails, never aborts. Each case runs in a child process, whose limits cannot
// touch the test runner.
#include "peerprocess.h"

#include "tunnel.h"

#include "casenames.h"

#include "tailnet/client.h"
#include "tailnet/key.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// No further thread for this process. The limit counts the user's processes and does not bind
// root, so a root child first becomes an unprivileged user of its own.
bool forbidThreads() {
    rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0)
        return false;
    if (geteuid() == 0 && setresgid(65534, 65534, 65534) != 0)
        return false;
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
        return false;
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

// The descriptor listening on the loopback port, found among the process's own.
int listenerOn(std::int32_t port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0 && sin.sin_family == AF_INET &&
            ntohs(sin.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            return fd;
    }
    return -1;
}

enum class Exit {
    ok = 0,
    noTunnel = 10,
    noStart = 11,
    noLimit = 12,
    noListener = 13,
    notClosed = 14,
    gavePort = 15,
    wrongCode = 16,
    wrongState = 17
};

// The listener fails by itself while no thread can be had for the teardown.
int listenerFailsWithoutThreads(const std::string& address, std::int32_t remotePort) {
    std::int32_t code = -1;
    auto tunnel = tailcatbridge::makeTunnelWithPort(
        address.c_str(), tailnet::printPrivateKey(tailnet::generatePrivateKey()).c_str(), remotePort, code);
    if (!tunnel)
        return int(Exit::noTunnel);
    const std::int32_t port = tunnel->start(code);
    if (code != BRTailcatErrorNone)
        return int(Exit::noStart);
    const int listener = listenerOn(port);
    if (listener < 0)
        return int(Exit::noListener);
    if (!forbidThreads())
        return int(Exit::noLimit);
    // The blocked accept fails as if the socket had broken under it.
    ::shutdown(listener, SHUT_RDWR);
    std::int32_t error = -1;
    for (int i = 0; i < 250 && tunnel->stateOf(&error, nullptr) != BRTailcatStateClosed; ++i)
        std::this_thread::sleep_for(20ms);
    if (tunnel->stateOf(&error, nullptr) != BRTailcatStateClosed || error != BRTailcatErrorListenerFailed)
        return int(Exit::notClosed);
    tunnel->shutdown(); // a second teardown is a no-op
    return int(Exit::ok);
}

// Runs `body` in a child process, where the shortage it makes stays, and expects it to end by
// itself with `Exit::ok`.
template <typename Body>
void expectInChild(Body body) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(body());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), int(Exit::ok));
}

TEST(Shortage, ListenerFailingWithoutThreadsClosesTheTunnelAndKeepsTheProcess) {
    PeerProcess node({TUNNEL_PEER, "node", "--echo", "7"});
    ASSERT_TRUE(node.ready());
    const std::string address = node["address"];
    expectInChild([&] { return listenerFailsWithoutThreads(address, 7); });
}

// No new socket for the calling thread, as when the process has no descriptor left; the node's
// sockets stay, and so do the sanitizers' own pipes, which a descriptor limit would take.
bool refuseSockets() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// What goes wrong once the warm-up has reached the node, before the tunnel runs.
enum class After { noSockets, noThreads, closed };

struct AfterWarmUpCase {
    const char* name;
    After what;
    std::int32_t code, state, recorded; // of the start; the state and code left behind
};

int startAfterWarmUp(const std::string& address, std::uint16_t remotePort, const AfterWarmUpCase& c) {
    auto key = tailnet::parsePrivateKey(tailnet::printPrivateKey(tailnet::generatePrivateKey()));
    auto client = std::make_shared<tailnet::Client>(address, *key, [](const char*) {});
    std::weak_ptr<tailcatbridge::Tunnel> self;
    bool limited = true;
    auto dial = [&](const tailnet::CancelToken& token, std::uint16_t port, std::string& error) {
        auto conn = client->dialTCP(token, port, error);
        if (!conn)
            return conn;
        if (c.what == After::noSockets)
            limited = refuseSockets();
        else if (c.what == After::noThreads)
            limited = forbidThreads();
        else
            self.lock()->shutdown();
        return conn;
    };
    auto tunnel =
        std::make_shared<tailcatbridge::Tunnel>(client, remotePort, tailcatbridge::Timeouts{}, dial);
    self = tunnel;
    std::int32_t code = -1;
    const std::int32_t port = tunnel->start(code);
    if (!limited)
        return int(Exit::noLimit);
    if (port != 0)
        return int(Exit::gavePort);
    if (code != c.code)
        return int(Exit::wrongCode);
    std::int32_t error = -1;
    if (tunnel->stateOf(&error, nullptr) != c.state || error != c.recorded)
        return int(Exit::wrongState);
    return int(Exit::ok);
}

class AfterWarmUp : public testing::TestWithParam<AfterWarmUpCase> {};

TEST_P(AfterWarmUp, FailedStartGivesNoPort) {
    PeerProcess node({TUNNEL_PEER, "node", "--echo", "7"});
    ASSERT_TRUE(node.ready());
    const std::string address = node["address"];
    expectInChild([&] { return startAfterWarmUp(address, 7, GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfterWarmUp,
    testing::Values(AfterWarmUpCase{"noSocketForTheListener", After::noSockets, BRTailcatErrorListenerFailed,
                                    BRTailcatStateFailed, BRTailcatErrorListenerFailed},
                    // The tunnel cannot serve its listener and tears itself down.
                    AfterWarmUpCase{"noThreadForTheAcceptLoop", After::noThreads,
                                    BRTailcatErrorListenerFailed, BRTailcatStateClosed,
                                    BRTailcatErrorListenerFailed},
                    // Closed between the warm-up and the listener's taking over: nothing is recorded.
                    AfterWarmUpCase{"closedBeforeTheListenerIsStored", After::closed, BRTailcatErrorCancelled,
                                    BRTailcatStateClosed, BRTailcatErrorNone}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
