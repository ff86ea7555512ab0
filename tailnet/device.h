#pragma once

#include "tailnet/clock.h"
#include "tailnet/crypto.h"
#include "tailnet/ipaddr.h"
#include "tailnet/key.h"
#include "tailnet/path.h"
#include "tailnet/replaywindow.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tailnet::wg {

using Duration = std::chrono::nanoseconds;

struct PeerConfig {
    Key publicKey{};
    std::optional<Key> psk;
    std::vector<Prefix> allowedIps;
    std::uint16_t persistentKeepalive = 0; // seconds; 0 = off
};

struct Keypair {
    crypto::Hash sendKey{}, recvKey{};
    std::uint32_t localIndex = 0, remoteIndex = 0;
    std::uint64_t sendCounter = 0;
    ReplayWindow replay;
    Duration created{};
    bool initiator = false;
    ~Keypair();
};

class Peer {
public:
    explicit Peer(PeerConfig config) : config(std::move(config)) {}
    const PeerConfig& configuration() const { return config; }
    const Key& publicKey() const { return config.publicKey; }
    bool hasSession() const { return current != nullptr; }
    // The source of the latest authenticated packet; where replies go.
    Path endpoint;
    // When the latest authenticated packet arrived (zero before any).
    Duration lastReceived{};

private:
    friend class Device;
    enum class HandshakeState { None, InitiationSent, ResponseSent };
    struct Handshake {
        HandshakeState state = HandshakeState::None;
        Key ephemeralPrivate{}, remoteEphemeral{};
        crypto::Hash chain{}, hash{};
        std::uint32_t localIndex = 0, remoteIndex = 0;
    };

    PeerConfig config;
    Key precomputedStatic{}; // DH(our static, their static)
    Handshake handshake;
    std::unique_ptr<Keypair> current, previous, next;
    std::deque<std::vector<std::uint8_t>> staged;
    std::uint8_t lastTimestamp[12] = {};
    Duration lastInitiationConsumed{-std::chrono::hours(1)};
    Duration lastInitiationSent{-std::chrono::hours(1)};
    Duration handshakeAttemptsSince{};
    bool handshakeAttempting = false;
    Duration retransmitJitter{};
    Duration lastSent{};
    Duration lastSessionDerived{};
    std::optional<Duration> keepaliveDue;        // we received data and owe an answer
    std::optional<Duration> firstUnansweredSend; // we sent data and heard nothing since
    bool rekeyOnReceiveAsked = false;
    crypto::Mac lastMac1{};
    std::optional<crypto::Mac> cookie;
    Duration cookieReceived{};
};

// Counters of what the device dropped, by reason.
struct DeviceStats {
    std::uint64_t badMac = 0, badHandshake = 0, replayed = 0, noSession = 0, badPacket = 0, notAllowed = 0,
                  staleCookie = 0, stagedOverflow = 0, cookiesSent = 0;
    // Initiations never sent because the peer's key makes the key exchange fail.
    std::uint64_t failedInitiations = 0;
};

// Where the device's output goes; called from inside the device's own calls.
class DeviceOutput {
public:
    virtual ~DeviceOutput() = default;
    // A message for a peer; `initiation` marks handshake initiations, which an owner may send on
    // several paths at once when it does not know which one works.
    virtual void sendToPeer(Peer& peer, const std::uint8_t* data, std::size_t size, bool initiation) = 0;
    virtual void sendTo(const Path& path, const std::uint8_t* data, std::size_t size) = 0;
    // A decrypted IP packet whose source the peer is allowed to use.
    virtual void deliver(Peer& peer, const std::uint8_t* packet, std::size_t size) = 0;
};

// One WireGuard interface: static key, peers, handshakes, sessions and timers. Not thread-safe:
// its owner serialises every call.
class Device {
public:
    Device(const Key& privateKey, Clock& clock, DeviceOutput& output);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Peer& addPeer(PeerConfig config);
    Peer* findPeer(const Key& publicKey);
    Peer* peerForDestination(const IpAddr& destination);
    // Lets a responder admit initiators it was not told about; returning nothing refuses them.
    void setPeerAdmission(std::function<std::optional<PeerConfig>(const Key&)> admit, std::size_t maxPeers);
    // Under load a responder answers handshakes without a valid cookie MAC with a cookie reply.
    void setUnderLoad(bool underLoad) { load = underLoad; }

    void receive(const std::uint8_t* data, std::size_t size, const Path& source);
    void send(Peer& peer, const std::uint8_t* packet, std::size_t size);
    void initiateHandshake(Peer& peer);
    // A new path came up: a handshake that is waiting for an answer goes out again at once.
    void retryHandshake(Peer& peer);
    void tick();

    const Key& publicKey() const { return ourPublic; }
    const DeviceStats& stats() const { return counters; }
    // How many receiver indices are registered: those of sessions and of handshakes under way.
    std::size_t registeredIndices() const { return indices.size(); }

private:
    void consumeInitiation(const std::uint8_t* msg, const Path& source);
    void consumeResponse(const std::uint8_t* msg, const Path& source);
    void consumeCookieReply(const std::uint8_t* msg);
    void consumeTransport(const std::uint8_t* msg, std::size_t size, const Path& source);
    bool checkMacs(const std::uint8_t* msg, std::size_t size, const Path& source);
    void sendCookieReply(const std::uint8_t* msg, std::size_t size, const Path& source);
    void addMacs(Peer& peer, std::uint8_t* msg, std::size_t size);
    void deriveKeypair(Peer& peer, bool initiator);
    void sendTransport(Peer& peer, Keypair& keypair, const std::uint8_t* packet, std::size_t size);
    void sendKeepalive(Peer& peer);
    void flushStaged(Peer& peer);
    bool usable(const Keypair* keypair) const;
    std::uint32_t newIndex(Peer& peer);
    void dropIndex(std::uint32_t index);
    void dropKeypair(std::unique_ptr<Keypair>& keypair);
    void clearSession(Peer& peer);
    crypto::Mac cookieFor(const Path& source);
    Duration now() const { return clock.now(); }

    Key ourPrivate{}, ourPublic{};
    crypto::Hash mac1Key{}, cookieKey{};
    crypto::Hash initialChain{}, initialHash{};
    Clock& clock;
    DeviceOutput& output;
    std::vector<std::unique_ptr<Peer>> peers;
    std::unordered_map<std::uint32_t, Peer*> indices;
    std::function<std::optional<PeerConfig>(const Key&)> admission;
    std::size_t admissionLimit = 0;
    bool load = false;
    std::array<std::uint8_t, 32> cookieSecret{};
    Duration cookieSecretBorn{-std::chrono::hours(1)};
    std::vector<std::uint8_t> sendScratch, recvScratch;
    DeviceStats counters;
};

} // namespace tailnet::wg
