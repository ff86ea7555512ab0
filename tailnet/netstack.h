#pragma once

#include "tailnet/canceltoken.h"
#include "tailnet/conn.h"
#include "tailnet/ipaddr.h"

#include <atomic>
#include <chrono>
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
    // Bytes the stack has taken in for its connections that their readers have not read yet.
    static std::size_t unreadBytes();
    // How many of the stack's own assertions have failed; each is counted, none ends the program.
    static std::uint64_t failedAssertions();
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
    // Inbound packets dropped because the stack could not have read them safely.
    std::uint64_t droppedMalformed() const { return malformed.load(); }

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
    std::atomic<std::uint64_t> malformed{0};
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
    void setupWindow();                // under the core lock, once the connection is established
    void tuneWindow(std::size_t read); // under `mutex`
    // What the window keeps back of the stack's: a window that grew gets the rest back at once,
    // or its sender could wait on a window that only the next batch would reopen.
    std::uint32_t heldBackDue() const { return ceiling > window ? ceiling - window : 0; }

    // What a connection may hold for its reader (unread bytes and the window still open) starts
    // small and grows only while the reader takes it all quickly: a reader that falls behind
    // closes the window, which slows the sender, instead of a backlog piling up here.
    static constexpr std::uint32_t kMinWindow = 128 * 1024;
    // A window that the reader empties in this time grows; one it does not, shrinks.
    static constexpr std::chrono::milliseconds kWindowPeriod{250};
    std::uint32_t window = kMinWindow;
    std::uint32_t ceiling = 0;  // the stack's own window, of which `ceiling - window` is held back
    std::uint32_t heldBack = 0; // read bytes not given back to the stack's window
    std::size_t readInPeriod = 0;
    std::chrono::steady_clock::time_point periodStart{};
    // Written bytes wait for their turn on the wire up to about one flight of what the peer's
    // window and the congestion window let out, so a slow route holds the writer back.
    static constexpr std::uint32_t kMinUnsent = 64 * 1024;
    // Read bytes are owed to the window until a batch is due.
    static constexpr std::size_t kRecvedBatch = 128 * 1024;

    std::deque<pbuf*> received;
    std::size_t firstOffset = 0;
    std::vector<pbuf*> consumed;
    std::size_t unacknowledged = 0;
    std::size_t unread = 0; // bytes in `received` past `firstOffset`
    bool connected = false, eof = false, failed = false, closedByUs = false;
    bool wakePending = false; // queued for a wake-up at the end of an input batch
    std::uint64_t sentGeneration = 0;
    signed char lastError = 0;
};

} // namespace tailnet
