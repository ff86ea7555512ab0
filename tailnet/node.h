#pragma once

#include "tailnet/address.h"
#include "tailnet/clock.h"
#include "tailnet/device.h"
#include "tailnet/netstack.h"
#include "tailnet/relaylink.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tailnet {

struct NodeConfig {
    Key privateKey{};
    std::vector<IpAddr> ownAddrs;
    std::uint16_t mtu = 1280;
    std::optional<Endpoint> bind; // UDP; nothing = any address, any port
    std::vector<RelayRegion> relays;
    Clock* clock = &systemClock();
};

// Where a peer may be reached before it has answered.
struct PeerCandidates {
    std::vector<Endpoint> endpoints;
    bool viaRelays = false;
};

// A userspace WireGuard node: the device, its UDP socket and relay links, and one interface of the
// stack. Packets go out on the path the peer last answered on; handshakes go out on every
// candidate path while that path is unknown, a relay, gone quiet, or the host network changed.
class Node : public wg::DeviceOutput {
public:
    explicit Node(NodeConfig config);
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Before start.
    void addPeer(wg::PeerConfig peer, PeerCandidates candidates);
    void setAdmission(std::function<std::optional<wg::PeerConfig>(const Key&)> admit, std::size_t maxPeers);
    void setUnderLoad(bool underLoad);

    bool start(std::string& error);
    // Stops the threads, closes the sockets and takes the interface down; idempotent.
    void stop();

    Interface& interface() { return *iface; }
    std::uint16_t udpPort() const { return boundPort; }
    bool peerHasSession(const Key& peer);
    std::optional<Path> peerPath(const Key& peer);

private:
    void sendToPeer(wg::Peer& peer, const std::uint8_t* data, std::size_t size, bool initiation) override;
    void sendTo(const Path& path, const std::uint8_t* data, std::size_t size) override;
    void deliver(wg::Peer& peer, const std::uint8_t* packet, std::size_t size) override;

    void outbound(const std::uint8_t* packet, std::size_t size);
    void received(const std::uint8_t* data, std::size_t size, const Path& source);
    // `ready` is scratch space kept by the caller, left empty.
    void receivedBurst(const std::uint8_t* const* data, const std::size_t* sizes, const Path* sources,
                       std::size_t count, std::vector<std::vector<std::uint8_t>>& ready);
    void sendUdp(const Endpoint& to, const std::uint8_t* data, std::size_t size);
    void run();
    void hostNetworkChanged();

    NodeConfig config;
    std::mutex deviceMutex; // taken after the stack's core lock, never before it
    std::unique_ptr<wg::Device> device;
    std::unordered_map<const wg::Peer*, PeerCandidates> candidates;
    std::vector<std::vector<std::uint8_t>> inbound; // delivered, waiting for the stack; under deviceMutex
    std::unique_ptr<Interface> iface;
    std::vector<std::unique_ptr<RelayLink>> relays;
    int udpFd = -1, wakeFd = -1, netlinkFd = -1;
    bool udpIsV6 = false;
    std::uint16_t boundPort = 0;
    std::thread io;
    std::atomic<bool> stopping{false};
    bool started = false, stopped = false;
    std::chrono::nanoseconds broadcastUntil{};
};

} // namespace tailnet
