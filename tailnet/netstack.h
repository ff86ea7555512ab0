#pragma once

#include "tailnet/canceltoken.h"
#include "tailnet/conn.h"
#include "tailnet/ipaddr.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct netif;
struct tcp_pcb;
struct pbuf;

namespace tailnet {

// lwIP is one stack for the whole process: it starts once and is never torn down, because
// background threads may outlive static destructors. Every lwIP call runs under its core lock.
class Netstack {
public:
    static void ensureStarted();
    static void lock();
    static void unlock();
};

class TcpConn;

// One network interface of the stack, fed with decrypted IP packets and handing outbound ones to
// `output` (called under the core lock; it must not block).
class Interface {
public:
    using Output = std::function<void(const std::uint8_t*, std::size_t)>;
    Interface(const std::vector<IpAddr>& ownAddrs, std::uint16_t mtu, Output output);
    // Aborts every connection bound to this interface before it goes.
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // Takes the interface out of the stack and aborts its connections; later dials fail.
    void shutdown();
    bool ownsAddress(const IpAddr& ip) const;
    // Hands packets to the stack under one hold of the core lock.
    void input(std::vector<std::vector<std::uint8_t>>& packets);

    // Connects from this interface's first address of the remote's family. Ends with an error when
    // the token expires or the remote refuses.
    std::unique_ptr<TcpConn> dial(const IpAddr& remote, std::uint16_t port, const CancelToken& token,
                                  std::string& error);
    // Accepts connections to `port` on every address of this interface; `onAccept` runs under the
    // core lock and must hand the connection off quickly.
    bool listen(std::uint16_t port, std::function<void(std::unique_ptr<TcpConn>)> onAccept);
    void stopListening(std::uint16_t port);

private:
    friend class TcpConn;
    friend struct InterfaceAccess;
    struct Listener;
    std::unique_ptr<struct netif> nif;
    std::vector<IpAddr> addrs;
    Output output;
    std::vector<std::unique_ptr<Listener>> listeners;
    bool down = false; // under the core lock
    // While a batch of input runs, what the stack sends waits here (under the core lock).
    bool holding = false;
    std::vector<std::vector<std::uint8_t>> held;
};

// A TCP connection of the stack, read and written from ordinary threads.
class TcpConn final : public Conn {
public:
    ~TcpConn() override;
    ssize_t read(std::uint8_t* data, std::size_t size) override;
    bool writeAll(const std::uint8_t* data, std::size_t size) override;
    void shutdownWrite() override;
    void close() override;

private:
    friend class Interface;
    TcpConn() = default;
    void attach(tcp_pcb* pcb); // under the core lock
    static signed char onRecv(void* arg, tcp_pcb* pcb, pbuf* p, signed char err);
    static signed char onSent(void* arg, tcp_pcb* pcb, std::uint16_t len);
    static void onError(void* arg, signed char err);
    static signed char onConnected(void* arg, tcp_pcb* pcb, signed char err);

    std::mutex mutex;
    std::condition_variable changed;
    tcp_pcb* pcb = nullptr; // written under the core lock and `mutex`
    void releaseConsumed();
    // Read segments wait here and read bytes are owed to the window until a batch is due.
    static constexpr std::size_t kRecvedBatch = 128 * 1024;

    std::deque<pbuf*> received;
    std::size_t firstOffset = 0;
    std::vector<pbuf*> consumed;
    std::size_t unacknowledged = 0;
    bool connected = false, eof = false, failed = false, closedByUs = false;
    bool wakePending = false; // queued for a wake-up at the end of an input batch
    std::uint64_t sentGeneration = 0;
    signed char lastError = 0;
};

} // namespace tailnet
