/*
 * Runs a TCP relay: the constructor binds a non-blocking IPv4 listener, and serve polls it
 * together with every client socket in one loop. Each accepted connection is first sent a random
 * challenge, and it must answer with a Hello that relay::openHello accepts for the server key and
 * that challenge; it then gets a Welcome and is registered under the proven key. A registered
 * client's Send frames are passed on as Recv frames to clients registered under the destination
 * key. Outgoing bytes wait in a per-client queue flushed when the socket is writable, and clients
 * marked dead are closed at the end of each round.
 */
#include "relayserver.h"

#include "tailnet/relayprotocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tailnet;

namespace {

// The challenge is set at accept and reused by both openHello and sealWelcome. node stays empty
// until a Hello is accepted, and dead defers closing to the sweep at the end of the round.
struct Client {
    int fd;
    relay::FrameReader reader;
    std::uint8_t challenge[relay::kChallengeSize];
    std::optional<Key> node;
    std::vector<std::uint8_t> out;
    bool dead = false;
};

// Queues a whole frame or nothing: a frame that would push the queue past relay::kMaxQueuedBytes
// is dropped without notice, so a slow reader loses frames instead of growing memory.
void queue(Client& c, const std::vector<std::uint8_t>& frame) {
    if (c.out.size() + frame.size() <= relay::kMaxQueuedBytes)
        c.out.insert(c.out.end(), frame.begin(), frame.end());
}

} // namespace

RelayServer::RelayServer(const Key& privateKey, const std::string& host, std::uint16_t port)
    : key(privateKey) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // Only a dotted IPv4 literal is accepted. Otherwise listenFd stays -1 and ok() reports false.
    if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1)
        return;
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listenFd, 64) != 0) {
        close(listenFd);
        listenFd = -1;
        return;
    }
    // Reads the port back so that asking for port 0 still lets port() report the one the kernel
    // picked.
    socklen_t len = sizeof sin;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&sin), &len);
    boundPort = ntohs(sin.sin_port);
}

RelayServer::~RelayServer() {
    if (listenFd >= 0)
        close(listenFd);
}

void RelayServer::serve(const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::uint8_t> buf(128 * 1024), payload;
    while (!stop) {
        // The listener is slot 0 and client k is slot k+1. POLLOUT is asked for only while
        // something is queued, since an idle writable socket would wake poll at once on every
        // round.
        std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
        for (auto& c : clients)
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        // The 200 ms timeout bounds how long a raised stop goes unseen. EINTR simply starts
        // another round.
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Client>();
                c->fd = fd;
                randombytes_buf(c->challenge, sizeof c->challenge);
                queue(*c, relay::frame(relay::FrameType::Challenge, c->challenge, sizeof c->challenge));
                clients.push_back(std::move(c));
            }
        }
        // Clients accepted above were not in fds, so the i - 1 < clients.size() bound skips them
        // until the next round. Dead clients stay in the vector until the sweep, which keeps slot
        // i matched to clients[i - 1].
        for (std::size_t i = 1; i < fds.size() && i - 1 < clients.size(); ++i) {
            Client& c = *clients[i - 1];
            if (fds[i].revents & POLLOUT) {
                ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                // Only the sent prefix is erased, so a partial send leaves the rest for a later
                // round.
                if (n > 0)
                    c.out.erase(c.out.begin(), c.out.begin() + n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    c.dead = true;
            }
            // POLLHUP and POLLERR also go to recv, which then returns 0 or an error and marks the
            // client dead.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    c.dead = true;
                    continue;
                }
                if (n > 0)
                    c.reader.feed(buf.data(), static_cast<std::size_t>(n));
                relay::FrameType type;
                // Drains every complete frame that is buffered. A Hello from an already registered
                // client, and frames of other types, are ignored.
                while (!c.dead && c.reader.next(type, payload)) {
                    if (type == relay::FrameType::Hello && !c.node) {
                        auto node = relay::openHello(payload, key, c.challenge);
                        if (!node) {
                            c.dead = true;
                            break;
                        }
                        // The newest registration of a key wins.
                        for (auto& other : clients)
                            if (other.get() != &c && other->node == node)
                                other->dead = true;
                        c.node = node;
                        auto welcome = relay::sealWelcome(key, *node, c.challenge);
                        queue(c, relay::frame(relay::FrameType::Welcome, welcome.data(), welcome.size()));
                    } else if (type == relay::FrameType::Send && c.node && payload.size() > 32) {
                        // The payload is the 32-byte destination key followed by data. For
                        // example, a 132-byte Send becomes a Recv carrying the sender's 32-byte
                        // key and the 100 data bytes. A Send of 32 bytes or fewer, or one from an
                        // unregistered client, is dropped.
                        Key dst;
                        std::memcpy(dst.data(), payload.data(), 32);
                        for (auto& other : clients)
                            if (!other->dead && other->node == dst)
                                queue(*other, relay::frame(relay::FrameType::Recv, c.node->data(), 32,
                                                           payload.data() + 32, payload.size() - 32));
                    }
                }
                // Frames parsed before the reader broke have still been acted on.
                if (c.reader.broken)
                    c.dead = true;
            }
        }
        // Sweeping only after all I/O keeps the Client references and fds indices valid during the
        // pass.
        for (auto it = clients.begin(); it != clients.end();) {
            if ((*it)->dead) {
                close((*it)->fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    // On stop, open connections are closed without flushing their queues.
    for (auto& c : clients)
        close(c->fd);
}
