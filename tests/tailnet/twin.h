/*
 * Sets up a bench of two devices joined in memory. Helpers build IPv6 and IPv4 datagrams by hand,
 * and a Side records everything a device emits instead of sending it. A Link gives each device the
 * other as its one peer, both on a shared ManualClock. Tests call device methods and then pump()
 * to carry queued datagrams across until both sides are quiet, with an optional drop filter for
 * each direction. Time moves only when a test advances the clock, and timers run only when it
 * calls tick().
 */
#pragma once

#include "tailnet/device.h"

#include <deque>
#include <functional>
#include <vector>

// Two WireGuard devices joined by an in-memory link, on one manual clock.
namespace twin {

using Bytes = std::vector<std::uint8_t>;

// Builds a fixed 40-byte IPv6 header followed by `payload` bytes of `fill`. Bytes 4–5 hold the
// payload length big-endian, so 100 gives 0x00 0x64. Next header is 17 and the hop limit is 64.
inline Bytes ipPacket(const tailnet::IpAddr& src, const tailnet::IpAddr& dst, std::size_t payload,
                      std::uint8_t fill = 0xab) {
    Bytes p(40 + payload, fill);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
    std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 24);
    return p;
}

// `payload` bytes after a 20-byte header; the total length field says `size` bytes.
inline Bytes ipv4Packet(const tailnet::IpAddr& src, const tailnet::IpAddr& dst, std::size_t payload,
                        std::uint8_t fill = 0xab) {
    // Only the first four bytes of each address's byte array are copied in.
    Bytes p(20 + payload, fill);
    p[0] = 0x45;
    p[1] = 0;
    // The total length counts the header too: a payload of 100 gives 120, stored as 0x00 0x78.
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    std::copy(src.bytes.begin(), src.bytes.begin() + 4, p.begin() + 12);
    std::copy(dst.bytes.begin(), dst.bytes.begin() + 4, p.begin() + 16);
    return p;
}

// Stands in for the device's output. Each datagram is queued on `wire` with its destination, and
// inner packets handed up land in `delivered`. `initiationsSent` counts only the sends the device
// flags as initiations.
struct Side : tailnet::wg::DeviceOutput {
    tailnet::Path self;
    std::deque<std::pair<tailnet::Path, Bytes>> wire; // what this side sent, with its destination
    std::vector<Bytes> delivered;
    int initiationsSent = 0;

    void sendToPeer(tailnet::wg::Peer& peer, const std::uint8_t* d, std::size_t n, bool initiation) override {
        initiationsSent += initiation;
        // The destination recorded is the peer's endpoint at the time of sending.
        wire.emplace_back(peer.endpoint, Bytes(d, d + n));
    }
    void sendTo(const tailnet::Path& path, const std::uint8_t* d, std::size_t n) override {
        wire.emplace_back(path, Bytes(d, d + n));
    }
    void deliver(tailnet::wg::Peer&, const std::uint8_t* p, std::size_t n) override {
        delivered.emplace_back(p, p + n);
    }
};

inline tailnet::Path udpPath(const char* ip, std::uint16_t port) {
    tailnet::Path p;
    p.kind = tailnet::Path::Kind::Udp;
    p.udp = {*tailnet::IpAddr::parse(ip), port};
    return p;
}

struct Link {
    tailnet::ManualClock clock;
    Side a, b; // a initiates (client), b answers (server)
    tailnet::Key aKey = tailnet::generatePrivateKey(), bKey = tailnet::generatePrivateKey();
    // These members are declared after `clock`, `a`, `b` and the keys, so those are built before
    // the devices that take them.
    tailnet::wg::Device devA{aKey, clock, a}, devB{bKey, clock, b};
    tailnet::IpAddr aAddr = *tailnet::IpAddr::parse("fd00::a"), bAddr = *tailnet::IpAddr::parse("fd00::b");
    tailnet::IpAddr aAddr4 = *tailnet::IpAddr::parse("10.7.0.1"),
                    bAddr4 = *tailnet::IpAddr::parse("10.7.0.2");
    tailnet::wg::Peer* peerOfA = nullptr; // a's view of b
    tailnet::wg::Peer* peerOfB = nullptr; // b's view of a
    std::function<bool(const Bytes&)> dropFromA, dropFromB;

    // `keepaliveOfA`: a's persistent keepalive towards b, in seconds.
    explicit Link(std::optional<tailnet::Key> psk = std::nullopt, std::optional<tailnet::Key> bPsk = {},
                  std::uint16_t keepaliveOfA = 0) {
        a.self = udpPath("192.0.2.1", 1000);
        b.self = udpPath("192.0.2.2", 2000);
        peerOfA = &devA.addPeer({tailnet::publicKeyOf(bKey),
                                 psk,
                                 {tailnet::Prefix::host(bAddr), tailnet::Prefix::host(bAddr4)},
                                 keepaliveOfA});
        // Only a is given b's endpoint here.
        peerOfA->endpoint = b.self;
        // B takes its own preshared key if one is given, otherwise the same one as a. This lets a
        // test give the two sides different keys.
        peerOfB = &devB.addPeer({tailnet::publicKeyOf(aKey),
                                 bPsk ? bPsk : psk,
                                 {tailnet::Prefix::host(aAddr), tailnet::Prefix::host(aAddr4)},
                                 0});
    }

    // Moves every queued datagram across until the link is quiet; returns how many crossed.
    int pump() {
        int moved = 0;
        // Replies produced while receiving go onto fresh queues and cross in the next round. The
        // cap of 100 rounds ends any exchange that never goes quiet.
        for (int round = 0; round < 100 && (!a.wire.empty() || !b.wire.empty()); ++round) {
            // The queue is moved out and then cleared, because a moved-from deque's state is
            // unspecified. Anything the receiver sends back then starts a new queue.
            auto fromA = std::move(a.wire);
            a.wire.clear();
            for (auto& [to, d] : fromA)
                if (!(dropFromA && dropFromA(d))) {
                    // The source given is the sender's own path, not the recorded destination.
                    devB.receive(d.data(), d.size(), a.self);
                    ++moved;
                }
            auto fromB = std::move(b.wire);
            b.wire.clear();
            for (auto& [to, d] : fromB)
                if (!(dropFromB && dropFromB(d))) {
                    devA.receive(d.data(), d.size(), b.self);
                    ++moved;
                }
        }
        return moved;
    }

    void sendAtoB(std::size_t payload = 100) {
        auto p = ipPacket(aAddr, bAddr, payload);
        devA.send(*peerOfA, p.data(), p.size());
    }
    void sendBtoA(std::size_t payload = 100) {
        auto p = ipPacket(bAddr, aAddr, payload);
        devB.send(*peerOfB, p.data(), p.size());
    }
    void tickBoth() {
        devA.tick();
        devB.tick();
    }
};

} // namespace twin
