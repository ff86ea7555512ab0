// A UDP relay that holds every datagram for a fixed time in each direction, to run tunnels over a
// long round trip where the kernel has no netem. Each client address gets its own upstream socket,
// so the far end sees one stable address per client and answers reach the right client.
//   udp-delay --listen IP:PORT --to IP:PORT --delay-ms N
// Prints "ready" once listening and runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool operator<(const Addr& o) const {
        if (len != o.len)
            return len < o.len;
        return std::memcmp(&ss, &o.ss, len) < 0;
    }
};

bool parseAddr(const std::string& text, Addr& out) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    int port = std::atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535)
        return false;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        out.len = sizeof *a;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof *a;
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

int udpSocket(int family) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Deep buffers: a drop here would be a loss the tunnels never see on a real path.
    int size = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    return fd;
}

struct Held {
    Clock::time_point due;
    int fd;
    Addr to;
    std::vector<std::uint8_t> data;
};

} // namespace

int main(int argc, char** argv) {
    Addr listenAt, target;
    long delayMs = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--listen" && !parseAddr(argv[i + 1], listenAt))
            delayMs = -2;
        else if (k == "--to" && !parseAddr(argv[i + 1], target))
            delayMs = -2;
        else if (k == "--delay-ms" && delayMs != -2)
            delayMs = std::atol(argv[i + 1]);
    }
    if (delayMs < 0 || listenAt.len == 0 || target.len == 0) {
        std::fprintf(stderr, "usage: udp-delay --listen IP:PORT --to IP:PORT --delay-ms N\n");
        return 2;
    }
    const auto delay = std::chrono::milliseconds(delayMs);

    int front = udpSocket(listenAt.ss.ss_family);
    if (front < 0 || bind(front, reinterpret_cast<sockaddr*>(&listenAt.ss), listenAt.len) != 0) {
        std::perror("udp-delay: bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::map<Addr, int> upstreamOf; // client address -> its upstream socket
    std::map<int, Addr> clientOf;
    std::deque<Held> held; // one constant delay: due times arrive in order
    std::vector<std::uint8_t> buf(65536);

    for (;;) {
        auto now = Clock::now();
        while (!held.empty() && held.front().due <= now) {
            Held& h = held.front();
            sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&h.to.ss), h.to.len);
            held.pop_front();
        }
        std::vector<pollfd> fds{{front, POLLIN, 0}};
        for (const auto& [fd, client] : clientOf)
            fds.push_back({fd, POLLIN, 0});
        timespec wait{1, 0};
        if (!held.empty()) {
            auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(held.front().due - Clock::now()).count();
            if (ns < 0)
                ns = 0;
            wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        if (ppoll(fds.data(), fds.size(), &wait, nullptr) <= 0)
            continue;
        for (const auto& p : fds) {
            if (!(p.revents & POLLIN))
                continue;
            // Drain what is there now, stamping each datagram on arrival.
            for (int round = 0; round < 256; ++round) {
                Addr from;
                from.len = sizeof from.ss;
                ssize_t n = recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.ss),
                                     &from.len);
                if (n < 0)
                    break;
                Held h{Clock::now() + delay, -1, {}, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
                if (p.fd == front) {
                    auto it = upstreamOf.find(from);
                    if (it == upstreamOf.end()) {
                        int up = udpSocket(target.ss.ss_family);
                        if (up < 0)
                            break;
                        it = upstreamOf.emplace(from, up).first;
                        clientOf.emplace(up, from);
                    }
                    h.fd = it->second;
                    h.to = target;
                } else {
                    h.fd = front;
                    h.to = clientOf[p.fd];
                }
                held.push_back(std::move(h));
            }
        }
    }
}
