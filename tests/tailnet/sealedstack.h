#pragma once

#include "twin.h"

#include "tailnet/netstack.h"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A server and a client interface of the one stack, each behind its own WireGuard device: what an
// interface sends is sealed by its device and opened by the other one, then handed to the other
// interface, as the tunnel delivers it. Nothing moves until pump() is called.
namespace sealed {

using twin::Bytes;
using namespace std::chrono_literals;

// What the last segments of a TCP connection on the wire said, from plain text before sealing.
struct TcpFlow {
    std::uint16_t clientPort = 0, serverPort = 0;
    std::uint32_t serverNext = 0, clientNext = 0; // the next sequence number each side sends
};

inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void putBe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void putBe32(std::uint8_t* p, std::uint32_t v) {
    putBe16(p, v >> 16);
    putBe16(p + 2, v);
}

class Stack {
public:
    static constexpr std::uint16_t kPort = 1987;
    twin::Link link; // a: the client's device, b: the server's

    Stack() {
        link.sendAtoB();
        link.pump();
        link.b.delivered.clear();
        client = std::make_unique<tailnet::Interface>(
            std::vector{link.aAddr}, 1280,
            [this](const std::uint8_t* p, std::size_t n) { sent(p, n, fromClient, true); });
        server = std::make_unique<tailnet::Interface>(
            std::vector{link.bAddr}, 1280,
            [this](const std::uint8_t* p, std::size_t n) { sent(p, n, fromServer, false); });
        server->listen(kPort, [this](std::unique_ptr<tailnet::TcpConn> c) {
            std::lock_guard g(mutex);
            accepted = std::move(c);
        });
    }
    ~Stack() {
        clientConn.reset();
        serverConn.reset();
        client.reset();
        server.reset();
    }

    // Moves what waits through both devices into the other interface; true when anything moved.
    bool pump() {
        std::vector<Bytes> c, s;
        {
            std::lock_guard g(mutex);
            c.swap(fromClient);
            s.swap(fromServer);
        }
        for (auto& p : c)
            link.devA.send(*link.peerOfA, p.data(), p.size());
        for (auto& p : s)
            link.devB.send(*link.peerOfB, p.data(), p.size());
        link.pump();
        std::vector<Bytes> toServer = std::move(link.b.delivered), toClient = std::move(link.a.delivered);
        link.a.delivered.clear();
        link.b.delivered.clear();
        const bool moved = !toServer.empty() || !toClient.empty();
        if (!toServer.empty())
            server->input(toServer);
        if (!toClient.empty())
            client->input(toClient);
        return moved;
    }
    // Two stacks out of step may answer each other's acknowledgements for ever: `rounds` bounds it.
    void pumpUntilQuiet(int rounds = 1000) {
        for (int i = 0; i < rounds && pump(); ++i) {
        }
    }

    // A packet as the server's side of the tunnel sends it: sealed by the server's device.
    void fromServerSide(Bytes packet) {
        std::lock_guard g(mutex);
        fromServer.push_back(std::move(packet));
    }

    // Dials the server from the client and pumps until both ends hold the connection.
    bool connect() {
        clientConn.reset();
        serverConn.reset();
        pumpUntilQuiet();
        {
            std::lock_guard g(mutex);
            accepted.reset();
            ended = false;
        }
        tailnet::CancelToken root;
        auto token = root.child(10s);
        auto dialled = std::async(std::launch::async, [&] {
            std::string error;
            return client->dial(link.bAddr, kPort, token, error);
        });
        while (dialled.wait_for(1ms) != std::future_status::ready)
            pump();
        clientConn = dialled.get();
        pumpUntilQuiet();
        std::lock_guard g(mutex);
        serverConn = std::move(accepted);
        return clientConn && serverConn;
    }

    // Sends `data` from `from` and reads it at `to`; false when it does not arrive whole.
    bool carries(tailnet::TcpConn& from, tailnet::TcpConn& to, const Bytes& data) {
        auto written =
            std::async(std::launch::async, [&] { return from.writeAll(data.data(), data.size()); });
        Bytes got(data.size());
        auto read = std::async(std::launch::async, [&] {
            for (std::size_t n = 0; n < got.size();) {
                ssize_t r = to.read(got.data() + n, got.size() - n);
                if (r <= 0)
                    return false;
                n += static_cast<std::size_t>(r);
            }
            return true;
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (read.wait_for(1ms) != std::future_status::ready) {
            pump();
            if (std::chrono::steady_clock::now() > until) {
                to.close(); // lets the reader go
                read.wait();
                return false;
            }
        }
        pumpUntilQuiet();
        return written.get() && read.get() && got == data;
    }

    TcpFlow flow() {
        std::lock_guard g(mutex);
        return seen;
    }
    // Whether either end has sent a reset or a FIN since the connection was made.
    bool ending() {
        std::lock_guard g(mutex);
        return ended;
    }

    // A TCP segment from the server's port to the client's on the live connection, with `options`
    // after the fixed header and `payload` after them.
    Bytes serverSegment(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& options = {},
                        const Bytes& payload = {}) {
        const TcpFlow f = flow();
        const std::size_t tcp = 20 + options.size();
        Bytes p = twin::ipPacket(link.bAddr, link.aAddr, tcp + payload.size(), 0);
        p[6] = 6;
        std::uint8_t* t = p.data() + 40;
        putBe16(t, f.serverPort);
        putBe16(t + 2, f.clientPort);
        putBe32(t + 4, seq);
        putBe32(t + 8, ack);
        t[12] = static_cast<std::uint8_t>(tcp / 4 << 4);
        t[13] = flags;
        putBe16(t + 14, 0xffff);
        std::copy(options.begin(), options.end(), t + 20);
        std::copy(payload.begin(), payload.end(), t + tcp);
        return p;
    }

    std::unique_ptr<tailnet::Interface> client, server;
    std::unique_ptr<tailnet::TcpConn> clientConn, serverConn;

private:
    // Under the core lock: only queue, and note where each side's sequence numbers stand.
    void sent(const std::uint8_t* p, std::size_t n, std::vector<Bytes>& queue, bool byClient) {
        std::lock_guard g(mutex);
        queue.emplace_back(p, p + n);
        if (n < 60 || (p[0] >> 4) != 6 || p[6] != 6) // the connection is IPv6
            return;
        const std::uint8_t* t = p + 40;
        const std::size_t header = std::size_t(t[12] >> 4) * 4;
        const std::uint32_t length = static_cast<std::uint32_t>(n - 40 - std::min(header, n - 40)) +
                                     (t[13] & 1u) + (t[13] >> 1 & 1u); // FIN and SYN count as one each
        const std::uint32_t next = be32(t + 4) + length;
        const auto srcPort = static_cast<std::uint16_t>(t[0] << 8 | t[1]);
        ended = ended || (t[13] & 0x05) != 0;
        if (byClient) {
            seen.clientPort = srcPort;
            if (static_cast<std::int32_t>(next - seen.clientNext) > 0 || seen.clientNext == 0)
                seen.clientNext = next;
        } else {
            seen.serverPort = srcPort;
            if (static_cast<std::int32_t>(next - seen.serverNext) > 0 || seen.serverNext == 0)
                seen.serverNext = next;
        }
    }

    std::mutex mutex;
    std::vector<Bytes> fromClient, fromServer;
    std::unique_ptr<tailnet::TcpConn> accepted;
    TcpFlow seen;
    bool ended = false;
};

} // namespace sealed
