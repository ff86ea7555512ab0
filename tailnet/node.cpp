/*
 * Runs one WireGuard node on a UDP socket and on relay links, joining the encrypting device to the
 * userspace TCP/IP stack. A datagram from the socket or a relay goes to `device->receive` under
 * `deviceMutex`; decrypted packets for our own addresses collect in `inbound` through `deliver`,
 * and are handed to `iface->input` only after that lock is released. The stack's outbound packets
 * come back through `outbound`, which takes `deviceMutex` under the stack's core lock, so the core
 * lock always comes first. `start` must run before the I/O thread exists; `stop` wakes, joins and
 * then tears down, and is safe to call twice.
 */
#include "tailnet/node.h"

#include "tailnet/constants.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tailnet {
namespace {

using namespace std::chrono_literals;

// Also the epoll timeout, so `device->tick` runs about every 100 ms even with no traffic.
constexpr auto kTickInterval = 100ms;
// A path that has carried nothing from the peer for this long is treated as possibly dead, and
// handshake initiations go out on every candidate again.
constexpr auto kQuietPath = wg::kKeepaliveTimeout + wg::kRekeyTimeout;
constexpr auto kBroadcastAfterChange = 20s;

// A v4-mapped address from the dual-stack socket comes back as IPv4, so the same peer looks the
// same on either socket kind; any other family yields a default `Endpoint`.
Endpoint fromSockaddr(const sockaddr_storage& ss) {
    Endpoint ep;
    if (ss.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        ep.addr.family = 4;
        std::memcpy(ep.addr.bytes.data(), &sin.sin_addr, 4);
        ep.port = ntohs(sin.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            ep.addr.family = 4;
            std::memcpy(ep.addr.bytes.data(), sin6.sin6_addr.s6_addr + 12, 4);
        } else {
            ep.addr.family = 6;
            std::memcpy(ep.addr.bytes.data(), sin6.sin6_addr.s6_addr, 16);
        }
        ep.port = ntohs(sin6.sin6_port);
    }
    return ep;
}

socklen_t toSockaddr(const Endpoint& ep, bool v6Socket, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (!v6Socket) {
        auto& sin = reinterpret_cast<sockaddr_in&>(ss);
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, ep.addr.bytes.data(), 4);
        sin.sin_port = htons(ep.port);
        return sizeof sin;
    }
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(ep.port);
    if (ep.addr.family == 4) {
        sin6.sin6_addr.s6_addr[10] = sin6.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(sin6.sin6_addr.s6_addr + 12, ep.addr.bytes.data(), 4);
    } else {
        std::memcpy(sin6.sin6_addr.s6_addr, ep.addr.bytes.data(), 16);
    }
    return sizeof sin6;
}

} // namespace

Node::Node(NodeConfig cfg) : config(std::move(cfg)) {
    device = std::make_unique<wg::Device>(config.privateKey, *config.clock, *this);
}

Node::~Node() {
    stop();
    crypto::wipe(config.privateKey.data(), config.privateKey.size());
}

void Node::addPeer(wg::PeerConfig peer, PeerCandidates cands) {
    std::lock_guard g(deviceMutex);
    auto& p = device->addPeer(std::move(peer));
    candidates[&p] = std::move(cands);
}

void Node::setAdmission(std::function<std::optional<wg::PeerConfig>(const Key&)> admit,
                        std::size_t maxPeers) {
    std::lock_guard g(deviceMutex);
    device->setPeerAdmission(std::move(admit), maxPeers);
}

void Node::setUnderLoad(bool underLoad) {
    std::lock_guard g(deviceMutex);
    device->setUnderLoad(underLoad);
}

bool Node::start(std::string& error) {
    // An explicit IPv4 bind gets a plain IPv4 socket; otherwise a dual-stack IPv6 socket is tried,
    // falling back to IPv4 where IPv6 is unavailable.
    bool v4Bind = config.bind && config.bind->addr.family == 4;
    udpFd = v4Bind ? -1 : socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    udpIsV6 = udpFd >= 0;
    if (udpFd >= 0) {
        int zero = 0;
        setsockopt(udpFd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    } else {
        udpFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (udpFd < 0) {
        error = std::string("udp socket: ") + std::strerror(errno);
        return false;
    }
    // 4 MiB buffers absorb bursts between loop passes; the kernel may grant less.
    int buf = 4 * 1024 * 1024;
    setsockopt(udpFd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(udpFd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_storage ss;
    Endpoint bindTo = config.bind.value_or(Endpoint{});
    // With no bind configured, a v6 socket binds [::]; on the IPv4 fallback `toSockaddr` copies
    // the zero bytes, giving 0.0.0.0.
    if (bindTo.addr.family == 0) {
        bindTo.addr.family = 6; // [::], dual stack
    }
    socklen_t len = toSockaddr(bindTo, udpIsV6, ss);
    if (bind(udpFd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        error = std::string("udp bind: ") + std::strerror(errno);
        return false;
    }
    len = sizeof ss;
    // Reads back the port the kernel chose when the configured port was 0.
    getsockname(udpFd, reinterpret_cast<sockaddr*>(&ss), &len);
    boundPort = fromSockaddr(ss).port;
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    // Watch the host's addresses and routes: a change means the working path may be gone.
    netlinkFd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    // Netlink is optional: if it cannot be opened or bound, the node runs without noticing host
    // network changes.
    if (netlinkFd >= 0) {
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        nl.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (bind(netlinkFd, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
            close(netlinkFd);
            netlinkFd = -1;
        }
    }

    // The output callback runs under the stack's core lock, which is why `outbound` may take
    // `deviceMutex` but the input paths must drop it before calling `iface->input`.
    iface = std::make_unique<Interface>(config.ownAddrs, config.mtu,
                                        [this](const std::uint8_t* p, std::size_t n) { outbound(p, n); });
    for (const auto& region : config.relays) {
        auto link = std::make_unique<RelayLink>(
            region, config.privateKey,
            [this](std::uint16_t id, const Key& source, const std::uint8_t* data, std::size_t size) {
                Path path;
                path.kind = Path::Kind::Relay;
                path.relayRegion = id;
                path.relayNode = source;
                received(data, size, path);
            },
            [this] {
                std::lock_guard g(deviceMutex);
                for (auto& [peer, cands] : candidates)
                    if (cands.viaRelays)
                        device->retryHandshake(*const_cast<wg::Peer*>(peer));
            });
        link->start();
        relays.push_back(std::move(link));
    }
    // The thread starts last, once the socket, interface and relays it uses exist.
    io = std::thread([this] { run(); });
    started = true;
    return true;
}

void Node::stop() {
    // `stopped` makes a second call, such as the destructor's after an explicit stop, do nothing.
    if (stopped)
        return;
    stopped = true;
    stopping = true;
    if (wakeFd >= 0) {
        // Wakes `epoll_wait` at once instead of waiting out the 100 ms timeout.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
    }
    // Joined before any descriptor is closed, so the loop never touches a closed fd.
    if (io.joinable())
        io.join();
    for (auto& r : relays)
        r->stop();
    if (iface)
        iface->shutdown();
    for (int* fd : {&udpFd, &wakeFd, &netlinkFd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

bool Node::peerHasSession(const Key& key) {
    std::lock_guard g(deviceMutex);
    auto* p = device->findPeer(key);
    return p && p->hasSession();
}

std::optional<Path> Node::peerPath(const Key& key) {
    std::lock_guard g(deviceMutex);
    auto* p = device->findPeer(key);
    if (!p)
        return std::nullopt;
    return p->endpoint;
}

// Packets whose addresses cannot be parsed, or whose destination no peer allows, are dropped.
void Node::outbound(const std::uint8_t* packet, std::size_t size) {
    auto addrs = packetAddrs(packet, size);
    if (!addrs)
        return;
    std::lock_guard g(deviceMutex);
    // Only packets for a peer's allowed addresses leave: the stack's own multicast chatter stays.
    if (auto* peer = device->peerForDestination(addrs->destination))
        device->send(*peer, packet, size);
}

void Node::deliver(wg::Peer&, const std::uint8_t* packet, std::size_t size) {
    auto addrs = packetAddrs(packet, size);
    // Only packets for an address of the interface reach the stack; anything else is dropped here.
    if (!addrs || !iface->ownsAddress(addrs->destination))
        return; // never let the stack forward a packet
    inbound.emplace_back(packet, packet + size);
}

void Node::received(const std::uint8_t* data, std::size_t size, const Path& source) {
    std::vector<std::vector<std::uint8_t>> ready;
    {
        std::lock_guard g(deviceMutex);
        device->receive(data, size, source);
        // Taken out under the lock but fed to the stack after releasing it: `iface->input` takes
        // the core lock, and `outbound` takes `deviceMutex` under the core lock, so holding both
        // the other way round could deadlock.
        ready.swap(inbound);
    }
    if (!ready.empty())
        iface->input(ready);
}

void Node::receivedBurst(const std::uint8_t* const* data, const std::size_t* sizes, const Path* sources,
                         std::size_t count, std::vector<std::vector<std::uint8_t>>& ready) {
    {
        std::lock_guard g(deviceMutex);
        for (std::size_t i = 0; i < count; ++i)
            device->receive(data[i], sizes[i], sources[i]);
        // `ready` is reused by the loop; when it still holds packets, this burst's are appended
        // rather than swapped in.
        if (ready.empty())
            ready.swap(inbound);
        else
            for (auto& packet : inbound)
                ready.push_back(std::move(packet));
        inbound.clear();
    }
    // One hold of the core lock for the whole burst: fewer hand-overs with the readers.
    if (!ready.empty())
        iface->input(ready);
}

void Node::sendUdp(const Endpoint& to, const std::uint8_t* data, std::size_t size) {
    // An IPv4-only socket cannot reach an IPv6 endpoint, so such sends are silently skipped.
    if (!udpIsV6 && to.addr.family != 4)
        return;
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, udpIsV6, ss);
    // A full socket buffer loses the datagram, as a congested link would.
    ::sendto(udpFd, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
}

void Node::sendTo(const Path& path, const std::uint8_t* data, std::size_t size) {
    if (path.kind == Path::Kind::Udp) {
        sendUdp(path.udp, data, size);
    } else if (path.kind == Path::Kind::Relay) {
        // A relay path goes out on every relay link of the matching region; a path of kind None
        // sends nothing.
        for (auto& r : relays)
            if (r->region() == path.relayRegion)
                r->send(path.relayNode, data, size);
    }
}

void Node::sendToPeer(wg::Peer& peer, const std::uint8_t* data, std::size_t size, bool initiation) {
    auto now = config.clock->now();
    // Broadcast when no path is known yet, or, for handshake initiations only, when the path is a
    // relay, has been quiet past `kQuietPath`, or a host change happened within 20 s; ordinary
    // data keeps to the current path.
    bool broadcast = peer.endpoint.kind == Path::Kind::None ||
                     (initiation && (peer.endpoint.kind == Path::Kind::Relay ||
                                     now - peer.lastReceived > kQuietPath || now < broadcastUntil));
    auto it = candidates.find(&peer);
    // A peer with no candidates entry always uses its current endpoint, even when a broadcast was
    // wanted.
    if (!broadcast || it == candidates.end()) {
        sendTo(peer.endpoint, data, size);
        return;
    }
    for (const auto& ep : it->second.endpoints)
        sendUdp(ep, data, size);
    if (it->second.viaRelays)
        for (auto& r : relays)
            if (r->connected())
                r->send(peer.publicKey(), data, size);
}

void Node::hostNetworkChanged() {
    std::lock_guard g(deviceMutex);
    // For the next 20 s initiations try every candidate, and each peer with a session rehandshakes
    // now to find a working path.
    broadcastUntil = config.clock->now() + kBroadcastAfterChange;
    for (auto& [peer, cands] : candidates)
        if (peer->hasSession())
            device->initiateHandshake(*const_cast<wg::Peer*>(peer));
}

void Node::run() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {udpFd, wakeFd, netlinkFd}) {
        if (fd < 0)
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    // Only the netlink drain uses this buffer.
    std::vector<std::uint8_t> buf(wg::kMaxPacketSize + 64);
    // Datagrams are taken a batch per call and decrypted a batch per hold of the device lock.
    constexpr std::size_t kBatch = 64;
    // Our segment size follows our MTU, so the peer's packets fit; a larger datagram is dropped.
    const std::size_t kSlot = std::max<std::size_t>(2048, std::size_t(config.mtu) + 128);
    std::vector<std::uint8_t> slots(kBatch * kSlot);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iovs(kBatch);
    std::vector<sockaddr_storage> from(kBatch);
    std::vector<const std::uint8_t*> datas(kBatch);
    std::vector<std::size_t> sizes(kBatch);
    std::vector<Path> sources(kBatch);
    std::vector<std::vector<std::uint8_t>> ready;
    auto lastTick = config.clock->now();
    while (!stopping) {
        epoll_event events[4];
        int n = epoll_wait(
            ep, events, 4,
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kTickInterval).count()));
        // At most three descriptors are registered, so four events suffice.
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == udpFd) {
                // At most 4 bursts of 64 (256 datagrams) per wake-up, so netlink, the wake-up fd
                // and the tick are still served under heavy traffic.
                for (int burst = 0; burst < 4; ++burst) {
                    for (std::size_t k = 0; k < kBatch; ++k) {
                        iovs[k] = {slots.data() + k * kSlot, kSlot};
                        // Reset each burst because `recvmmsg` overwrites `msg_namelen` and the
                        // flags.
                        msgs[k] = {};
                        msgs[k].msg_hdr.msg_iov = &iovs[k];
                        msgs[k].msg_hdr.msg_iovlen = 1;
                        msgs[k].msg_hdr.msg_name = &from[k];
                        msgs[k].msg_hdr.msg_namelen = sizeof from[k];
                    }
                    int got = recvmmsg(udpFd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0)
                        break;
                    std::size_t count = 0;
                    for (int k = 0; k < got; ++k) {
                        // A datagram longer than its slot was cut short and is skipped.
                        if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC)
                            continue;
                        datas[count] = slots.data() + k * kSlot;
                        sizes[count] = msgs[k].msg_len;
                        sources[count].kind = Path::Kind::Udp;
                        sources[count].udp = fromSockaddr(from[k]);
                        ++count;
                    }
                    // `datas` points into `slots`, which the next burst overwrites;
                    // `receivedBurst` finishes with them before returning.
                    receivedBurst(datas.data(), sizes.data(), sources.data(), count, ready);
                    // Fewer than a full batch means the socket is drained for now.
                    if (static_cast<std::size_t>(got) < kBatch)
                        break;
                }
            } else if (fd == netlinkFd) {
                bool any = false;
                // Messages are only drained, not parsed: any route, address or link change counts,
                // and draining keeps level-triggered epoll from firing again.
                while (recv(netlinkFd, buf.data(), buf.size(), 0) > 0)
                    any = true;
                if (any)
                    hostNetworkChanged();
            } else if (fd == wakeFd) {
                std::uint64_t drain;
                [[maybe_unused]] auto r = read(wakeFd, &drain, sizeof drain);
            }
        }
        auto now = config.clock->now();
        // The tick follows the configured clock, not the epoll timeout, and runs at most once per
        // interval.
        if (now - lastTick >= kTickInterval) {
            lastTick = now;
            std::lock_guard g(deviceMutex);
            device->tick();
        }
    }
    close(ep);
}

} // namespace tailnet
