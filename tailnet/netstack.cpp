#include "tailnet/netstack.h"

#include "tailnet/packetcheck.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

namespace tailnet {

struct InterfaceAccess {
    static Interface::Output& output(Interface& i) { return i.output; }
    static std::vector<std::vector<std::uint8_t>>* held(Interface& i) {
        return i.holding ? &i.held : nullptr;
    }
};

namespace {

std::once_flag startOnce;
std::atomic<std::size_t> unreadTotal{0};

// While an interface takes a batch of packets, readers are woken once at its end, not per segment.
thread_local std::vector<TcpConn*>* pendingWakes = nullptr;

struct CoreLock {
    CoreLock() { Netstack::lock(); }
    ~CoreLock() { Netstack::unlock(); }
};

ip_addr_t toLwip(const IpAddr& ip) {
    ip_addr_t out;
    std::memset(&out, 0, sizeof out);
    if (ip.family == 4) {
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
        std::memcpy(&ip_2_ip4(&out)->addr, ip.bytes.data(), 4);
    } else {
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(&out)->addr, ip.bytes.data(), 16);
    }
    return out;
}

err_t sendOut(struct netif* nif, struct pbuf* p) {
    auto* self = static_cast<Interface*>(nif->state);
    if (auto* held = InterfaceAccess::held(*self)) {
        held->emplace_back(p->tot_len);
        pbuf_copy_partial(p, held->back().data(), p->tot_len, 0);
        return ERR_OK;
    }
    if (p->len == p->tot_len) {
        InterfaceAccess::output (*self)(static_cast<const std::uint8_t*>(p->payload), p->len);
        return ERR_OK;
    }
    std::uint8_t buf[65535];
    std::uint16_t n = pbuf_copy_partial(p, buf, sizeof buf, 0);
    InterfaceAccess::output (*self)(buf, n);
    return ERR_OK;
}

// The flow and acknowledgement number of a TCP segment that carries nothing else: no data, no
// options, no flag but ACK.
struct PureAck {
    std::array<std::uint8_t, 36> flow{}; // addresses and ports
    std::uint32_t ack = 0;
};

std::optional<PureAck> pureAck(const std::vector<std::uint8_t>& packet) {
    const std::uint8_t* d = packet.data();
    std::size_t n = packet.size(), tcp;
    PureAck out;
    if (n >= 20 && (d[0] >> 4) == 4) {
        tcp = static_cast<std::size_t>(d[0] & 0x0f) * 4;
        if (d[9] != 6 || tcp < 20)
            return std::nullopt;
        std::memcpy(out.flow.data(), d + 12, 8);
    } else if (n >= 40 && (d[0] >> 4) == 6) {
        tcp = 40;
        if (d[6] != 6)
            return std::nullopt;
        std::memcpy(out.flow.data(), d + 8, 32);
    } else {
        return std::nullopt;
    }
    if (n != tcp + 20 || (d[tcp + 12] >> 4) != 5 || d[tcp + 13] != 0x10)
        return std::nullopt;
    std::memcpy(out.flow.data() + 32, d + tcp, 4);
    out.ack = static_cast<std::uint32_t>(d[tcp + 8]) << 24 | static_cast<std::uint32_t>(d[tcp + 9]) << 16 |
              static_cast<std::uint32_t>(d[tcp + 10]) << 8 | d[tcp + 11];
    return out;
}

// Within one batch a pure ACK is dropped when a later one of its flow acknowledges more, as a
// receiver that coalesces segments would acknowledge them once. Duplicate ACKs all go out: the
// sender counts them to find losses.
void dropSupersededAcks(std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::pair<std::array<std::uint8_t, 36>, std::uint32_t>> latest;
    for (std::size_t i = packets.size(); i-- > 0;) {
        auto a = pureAck(packets[i]);
        if (!a)
            continue;
        auto it =
            std::find_if(latest.begin(), latest.end(), [&](const auto& l) { return l.first == a->flow; });
        if (it == latest.end())
            latest.emplace_back(a->flow, a->ack);
        else if (it->second != a->ack)
            packets[i].clear();
    }
}

bool sameAddress(const ip_addr_t& a, const IpAddr& b) {
    if (b.family == 4)
        return IP_IS_V4_VAL(a) && std::memcmp(&ip_2_ip4(&a)->addr, b.bytes.data(), 4) == 0;
    return IP_IS_V6_VAL(a) && std::memcmp(ip_2_ip6(&a)->addr, b.bytes.data(), 16) == 0;
}

// The stack orders sequence numbers by the sign of their difference, which has none at exactly
// half the number space: a segment that far from the next expected byte counts as both before and
// after it, and trimming it off as old data breaks the stack's own bounds.
bool halfTheSpaceAway(const TcpSegmentInfo& s, u8_t netifIndex) { // under the core lock
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
        if (pcb->local_port != s.destinationPort || pcb->remote_port != s.sourcePort ||
            (pcb->netif_idx != NETIF_NO_INDEX && pcb->netif_idx != netifIndex) ||
            !sameAddress(pcb->remote_ip, s.source) || !sameAddress(pcb->local_ip, s.destination))
            continue;
        return pcb->state > SYN_SENT && s.seq - pcb->rcv_nxt == 0x8000'0000u;
    }
    return false;
}

err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    return sendOut(nif, p);
}
err_t output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
    return sendOut(nif, p);
}

err_t initNetif(struct netif* nif) {
    nif->name[0] = 't';
    nif->name[1] = 'n';
    nif->output = output4;
    nif->output_ip6 = output6;
    nif->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

} // namespace

void Netstack::ensureStarted() {
    std::call_once(startOnce, [] {
        std::promise<void> ready;
        tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
        ready.get_future().wait();
    });
}

void Netstack::lock() {
    LOCK_TCPIP_CORE();
}
void Netstack::unlock() {
    UNLOCK_TCPIP_CORE();
}

std::size_t Netstack::unreadBytes() {
    return unreadTotal.load();
}

std::uint64_t Netstack::failedAssertions() {
    return tailnet_lwip_failed_assertions();
}

struct Interface::Listener {
    std::uint16_t port;
    tcp_pcb* pcb;
    std::function<void(std::unique_ptr<TcpConn>)> onAccept;
};

Interface::Interface(const std::vector<IpAddr>& ownAddrs, std::uint16_t mtu, Output out)
    : nif(std::make_unique<struct netif>()), addrs(ownAddrs), output(std::move(out)) {
    Netstack::ensureStarted();
    std::memset(nif.get(), 0, sizeof(struct netif));
    CoreLock lock;
    netif_add_noaddr(nif.get(), this, initNetif, ip_input);
    nif->mtu = mtu;
    nif->mtu6 = mtu;
    s8_t v6slot = 0;
    for (const auto& a : addrs) {
        ip_addr_t ip = toLwip(a);
        if (a.family == 4) {
            ip4_addr_t mask, gw;
            IP4_ADDR(&mask, 255, 255, 255, 255);
            ip4_addr_set_zero(&gw);
            netif_set_addr(nif.get(), ip_2_ip4(&ip), &mask, &gw);
        } else if (v6slot < LWIP_IPV6_NUM_ADDRESSES) {
            netif_ip6_addr_set(nif.get(), v6slot, ip_2_ip6(&ip));
            // The tunnel has no other hosts: skip duplicate address detection.
            netif_ip6_addr_set_state(nif.get(), v6slot, IP6_ADDR_PREFERRED);
            ++v6slot;
        }
    }
    netif_set_up(nif.get());
    netif_set_link_up(nif.get());
}

Interface::~Interface() {
    shutdown();
}

void Interface::shutdown() {
    CoreLock lock;
    if (down)
        return;
    down = true;
    for (auto& l : listeners)
        tcp_close(l->pcb);
    listeners.clear();
    // lwIP aborts connections by address when a netif goes, and a replacement client with the same
    // identity has the same address: abort only this interface's own connections, then forget the
    // addresses so that removing it touches no one else.
    const u8_t index = netif_get_index(nif.get());
    for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_bound_pcbs}) {
        for (tcp_pcb* pcb = *list; pcb;) {
            if (pcb->netif_idx != index) {
                pcb = pcb->next;
                continue;
            }
            tcp_abort(pcb); // unlinks it: start over
            pcb = *list;
        }
    }
    ip_addr_set_zero_ip4(&nif->ip_addr);
    for (s8_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i)
        nif->ip6_addr_state[i] = IP6_ADDR_INVALID;
    netif_set_down(nif.get());
    netif_remove(nif.get());
}

bool Interface::ownsAddress(const IpAddr& ip) const {
    return std::find(addrs.begin(), addrs.end(), ip) != addrs.end();
}

void Interface::input(std::vector<std::vector<std::uint8_t>>& packets) {
    CoreLock lock;
    if (down) {
        packets.clear();
        return;
    }
    std::vector<TcpConn*> wakes;
    pendingWakes = &wakes;
    holding = true;
    const u8_t index = netif_get_index(nif.get());
    for (auto& packet : packets) {
        if (packet.empty() || packet.size() > 65535)
            continue;
        std::optional<TcpSegmentInfo> segment;
        if (!headersFit(packet.data(), packet.size(), segment) ||
            (segment && halfTheSpaceAway(*segment, index))) {
            ++malformed;
            continue;
        }
        // One contiguous buffer the size of the packet.
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
        if (!p)
            continue; // out of memory: the packet is lost, TCP will resend it
        pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
        if (nif->input(p, nif.get()) != ERR_OK)
            pbuf_free(p);
    }
    pendingWakes = nullptr;
    holding = false;
    dropSupersededAcks(held);
    for (const auto& packet : held)
        if (!packet.empty())
            output(packet.data(), packet.size());
    held.clear();
    // Still under the core lock: none of these connections can have gone.
    for (TcpConn* c : wakes) {
        std::lock_guard g(c->mutex);
        c->wakePending = false;
        c->changed.notify_all();
    }
    packets.clear();
}

std::unique_ptr<TcpConn> Interface::dial(const IpAddr& remote, std::uint16_t port, const CancelToken& token,
                                         std::string& error) {
    auto local =
        std::find_if(addrs.begin(), addrs.end(), [&](const IpAddr& a) { return a.family == remote.family; });
    if (local == addrs.end()) {
        error = "no own address of the server's family";
        return nullptr;
    }
    std::unique_ptr<TcpConn> conn(new TcpConn);
    {
        CoreLock lock;
        if (down) {
            error = "closed";
            return nullptr;
        }
        tcp_pcb* pcb = tcp_new_ip_type(remote.family == 4 ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
        if (!pcb) {
            error = "out of memory";
            return nullptr;
        }
        ip_addr_t localIp = toLwip(*local), remoteIp = toLwip(remote);
        tcp_bind_netif(pcb, nif.get());
        if (tcp_bind(pcb, &localIp, 0) != ERR_OK) {
            tcp_abort(pcb);
            error = "cannot bind";
            return nullptr;
        }
        conn->attach(pcb);
        if (tcp_connect(pcb, &remoteIp, port, TcpConn::onConnected) != ERR_OK) {
            conn->close();
            error = "cannot connect";
            return nullptr;
        }
    }
    int wake = token.onCancel([c = conn.get()] {
        std::lock_guard g(c->mutex);
        c->changed.notify_all();
    });
    bool ok;
    {
        std::unique_lock g(conn->mutex);
        auto done = [&] { return conn->connected || conn->failed || conn->eof || token.expired(); };
        if (auto deadline = token.deadline())
            conn->changed.wait_until(g, *deadline, done);
        else
            conn->changed.wait(g, done);
        ok = conn->connected && !conn->failed;
        if (!ok)
            error = conn->failed ? (conn->lastError == ERR_RST ? "connection refused" : "connection failed")
                    : token.isCancelled() ? "cancelled"
                                          : "timed out";
    }
    token.removeCallback(wake);
    if (!ok) {
        conn->close();
        return nullptr;
    }
    return conn;
}

bool Interface::listen(std::uint16_t port, std::function<void(std::unique_ptr<TcpConn>)> onAccept) {
    CoreLock lock;
    if (down)
        return false;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb)
        return false;
    tcp_bind_netif(pcb, nif.get());
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        tcp_abort(pcb);
        return false;
    }
    tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, 64);
    if (!lpcb) {
        tcp_abort(pcb);
        return false;
    }
    auto l = std::make_unique<Listener>(Listener{port, lpcb, std::move(onAccept)});
    tcp_arg(lpcb, l.get());
    tcp_accept(lpcb, [](void* arg, tcp_pcb* newpcb, err_t err) -> err_t {
        if (err != ERR_OK || !newpcb)
            return ERR_VAL;
        auto* listener = static_cast<Listener*>(arg);
        std::unique_ptr<TcpConn> conn(new TcpConn);
        conn->attach(newpcb);
        conn->connected = true;
        conn->setupWindow();
        listener->onAccept(std::move(conn));
        return ERR_OK;
    });
    listeners.push_back(std::move(l));
    return true;
}

void Interface::stopListening(std::uint16_t port) {
    CoreLock lock;
    for (auto it = listeners.begin(); it != listeners.end();) {
        if ((*it)->port == port) {
            tcp_close((*it)->pcb);
            it = listeners.erase(it);
        } else {
            ++it;
        }
    }
}

void TcpConn::attach(tcp_pcb* p) {
    pcb = p;
    tcp_arg(p, this);
    tcp_recv(p, onRecv);
    tcp_sent(p, onSent);
    tcp_err(p, onError);
    tcp_nagle_disable(p);
}

err_t TcpConn::onConnected(void* arg, tcp_pcb*, err_t) {
    auto* self = static_cast<TcpConn*>(arg);
    self->setupWindow();
    std::lock_guard g(self->mutex);
    self->connected = true;
    self->changed.notify_all();
    return ERR_OK;
}

err_t TcpConn::onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* self = static_cast<TcpConn*>(arg);
    std::lock_guard g(self->mutex);
    if (!p) {
        self->eof = true;
    } else {
        self->received.push_back(p);
        self->unread += p->tot_len;
        unreadTotal += p->tot_len;
    }
    if (!pendingWakes)
        self->changed.notify_all();
    else if (!self->wakePending) {
        self->wakePending = true;
        pendingWakes->push_back(self);
    }
    return ERR_OK;
}

err_t TcpConn::onSent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<TcpConn*>(arg);
    std::lock_guard g(self->mutex);
    ++self->sentGeneration;
    self->changed.notify_all();
    return ERR_OK;
}

void TcpConn::onError(void* arg, err_t err) {
    auto* self = static_cast<TcpConn*>(arg);
    if (!self)
        return;
    std::lock_guard g(self->mutex);
    self->pcb = nullptr; // lwIP has freed it
    self->failed = true;
    self->lastError = err;
    self->changed.notify_all();
}

TcpConn::~TcpConn() {
    close();
}

void TcpConn::setupWindow() {
    if (!pcb)
        return;
    // Nothing has been received yet and no window beyond 16 bits announced (windows of SYN
    // segments are never scaled), so the stack's window can be cut down to ours.
    ceiling = TCP_WND_MAX(pcb);
    if (ceiling <= window) {
        window = ceiling;
        return;
    }
    heldBack = ceiling - window;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = window;
    pcb->rcv_ann_right_edge = pcb->rcv_nxt + 0xffff;
}

void TcpConn::tuneWindow(std::size_t read) {
    auto now = std::chrono::steady_clock::now();
    if (readInPeriod == 0 && periodStart == std::chrono::steady_clock::time_point{})
        periodStart = now;
    readInPeriod += read;
    auto elapsed = now - periodStart;
    if (elapsed < kWindowPeriod || ceiling <= kMinWindow)
        return;
    // Bytes taken per period against the window.
    const double perPeriod = double(readInPeriod) * double(kWindowPeriod.count()) /
                             double(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (perPeriod >= window)
        while (window < ceiling && perPeriod >= window)
            window = std::min(ceiling, window * 2);
    else if (perPeriod * 2 < window)
        window = std::max(kMinWindow, window / 2);
    readInPeriod = 0;
    periodStart = now;
}

ssize_t TcpConn::read(std::uint8_t* data, std::size_t size) {
    // Segments are taken off the queue under `mutex` and copied without it, so the stack's thread
    // is never held up by a copy.
    std::vector<pbuf*> taken;
    std::size_t offset;
    {
        std::unique_lock g(mutex);
        changed.wait(g, [&] { return !received.empty() || eof || failed || closedByUs; });
        if (closedByUs)
            return -1;
        if (received.empty())
            return failed ? -1 : 0;
        offset = firstOffset;
        std::size_t avail = 0;
        while (!received.empty() && avail < size + offset) {
            avail += received.front()->tot_len;
            taken.push_back(received.front());
            received.pop_front();
        }
    }
    std::size_t copied = 0;
    std::size_t i = 0;
    for (; i < taken.size() && copied < size; ++i) {
        pbuf* p = taken[i];
        std::size_t take = std::min<std::size_t>(p->tot_len - offset, size - copied);
        pbuf_copy_partial(p, data + copied, static_cast<u16_t>(take), static_cast<u16_t>(offset));
        copied += take;
        offset += take;
        if (offset < p->tot_len)
            break; // `data` is full inside this segment
        offset = 0;
    }
    bool release = false;
    {
        std::lock_guard g(mutex);
        // taken[0, i) were read to their end; the rest goes back to the front of the queue, in order.
        for (std::size_t k = taken.size(); k > i; --k)
            received.push_front(taken[k - 1]);
        firstOffset = offset;
        consumed.insert(consumed.end(), taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(i));
        unacknowledged += copied;
        if (!closedByUs) {
            unread -= copied;
            unreadTotal -= copied;
            tuneWindow(copied);
        }
        // Window updates and frees go to the stack in batches, each a small part of the window:
        // each one takes the core lock.
        release = closedByUs || unacknowledged >= std::min<std::size_t>(kRecvedBatch, window / 8) ||
                  heldBack > heldBackDue();
    }
    if (release)
        releaseConsumed();
    return static_cast<ssize_t>(copied);
}

void TcpConn::releaseConsumed() {
    static_assert(kRecvedBatch * 8 <= TCP_WND && kMinWindow <= TCP_WND && kMinWindow >= 0xffff);
    CoreLock lock;
    std::lock_guard g(mutex);
    if (closedByUs) {
        // close() already freed the queue; what we took back after it is ours to free.
        for (pbuf* p : received)
            pbuf_free(p);
        received.clear();
    }
    for (pbuf* p : consumed)
        pbuf_free(p);
    consumed.clear();
    // Read bytes reopen the window as far as the connection's window allows; a window that
    // shrank keeps them back, one that grew gets back what it held.
    std::size_t giveBack = unacknowledged;
    const std::uint32_t keep = heldBackDue();
    if (!pcb) {
        giveBack = 0;
    } else if (heldBack < keep) {
        auto more = static_cast<std::uint32_t>(std::min<std::size_t>(giveBack, keep - heldBack));
        heldBack += more;
        giveBack -= more;
    } else {
        giveBack += heldBack - keep;
        heldBack = keep;
    }
    if (pcb) {
        for (std::size_t left = giveBack; left > 0;) {
            auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
            tcp_recved(pcb, chunk);
            left -= chunk;
        }
    }
    unacknowledged = 0;
}

bool TcpConn::writeAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        std::uint64_t generation;
        {
            CoreLock lock;
            std::lock_guard g(mutex);
            if (!pcb || closedByUs || failed)
                return false;
            std::size_t room = tcp_sndbuf(pcb);
            const std::size_t unsent = pcb->snd_lbb - pcb->snd_nxt;
            const std::size_t unsentLimit =
                std::max<std::size_t>(kMinUnsent, std::min<std::size_t>(pcb->cwnd, pcb->snd_wnd));
            room = unsent < unsentLimit ? std::min(room, unsentLimit - unsent) : 0;
            if (room > 0 && tcp_sndqueuelen(pcb) < TCP_SND_QUEUELEN) {
                auto n = static_cast<u16_t>(std::min({room, size, std::size_t(0xffff)}));
                err_t err = tcp_write(pcb, data, n, TCP_WRITE_FLAG_COPY);
                if (err == ERR_OK) {
                    tcp_output(pcb);
                    data += n;
                    size -= n;
                    continue;
                }
                if (err != ERR_MEM)
                    return false;
            }
            tcp_output(pcb);
            generation = sentGeneration;
        }
        std::unique_lock g(mutex);
        changed.wait(g, [&] { return sentGeneration != generation || !pcb || failed || closedByUs; });
    }
    return true;
}

void TcpConn::shutdownWrite() {
    CoreLock lock;
    std::lock_guard g(mutex);
    if (pcb)
        tcp_shutdown(pcb, 0, 1);
}

void TcpConn::close() {
    std::deque<pbuf*> leftover;
    {
        CoreLock lock;
        std::lock_guard g(mutex);
        if (pcb) {
            tcp_arg(pcb, nullptr);
            tcp_recv(pcb, nullptr);
            tcp_sent(pcb, nullptr);
            tcp_err(pcb, nullptr);
            // The stack tells a close with unread data by its window: what we held back was read.
            pcb->rcv_wnd += heldBack;
            heldBack = 0;
            if (tcp_close(pcb) != ERR_OK)
                tcp_abort(pcb);
            pcb = nullptr;
        }
        closedByUs = true;
        unreadTotal -= unread;
        unread = 0;
        leftover.swap(received);
        leftover.insert(leftover.end(), consumed.begin(), consumed.end());
        consumed.clear();
        for (pbuf* p : leftover)
            pbuf_free(p);
        changed.notify_all();
    }
}

} // namespace tailnet
