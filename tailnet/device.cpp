/*
 * Runs the WireGuard protocol for one local key over an injected clock and output sink. receive()
 * checks the header and dispatches by type. Initiations and responses pass MAC checks and drive
 * the handshake, cookie replies store a cookie and trigger a retry, and transport packets are
 * opened with one of a peer's three keypairs and delivered. send() seals with the current keypair
 * or stages the packet and starts a handshake, and tick() drives retransmits, keepalives, rekeys
 * and expiry. The indices map from local index to peer is shared by all these paths.
 */
#include "tailnet/device.h"

#include "tailnet/constants.h"

#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace tailnet::wg {
namespace {

using crypto::Bytes;
using crypto::Hash;

Bytes bytesOf(const char* text) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

Hash mixHash(const Hash& h, Bytes data) {
    return crypto::hash(h, data);
}

// Big-endian seconds plus a fixed offset, then big-endian nanoseconds, so a later wall time
// compares greater bytewise; consumeInitiation relies on this with memcmp.
void tai64n(std::uint8_t out[12], std::uint64_t wallNanos) {
    std::uint64_t seconds = 0x400000000000000aull + wallNanos / 1'000'000'000ull;
    auto nanos = static_cast<std::uint32_t>(wallNanos % 1'000'000'000ull);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
}

// Clamps the random scalar as X25519 expects: the low three bits and the top bit cleared, and the
// second-highest bit set.
Key newEphemeral() {
    Key k;
    crypto::randomBytes(k.data(), k.size());
    k[0] &= 248;
    k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
    return k;
}

} // namespace

Keypair::~Keypair() {
    crypto::wipe(sendKey.data(), sendKey.size());
    crypto::wipe(recvKey.data(), recvKey.size());
}

Device::Device(const Key& privateKey, Clock& clock, DeviceOutput& output)
    : ourPrivate(privateKey), clock(clock), output(output) {
    ensureSodium();
    ourPublic = publicKeyOf(ourPrivate);
    // MAC1 of incoming handshakes is keyed by the label hashed with our public key; peers build
    // the same key from our public key in addMacs.
    mac1Key = crypto::hash(bytesOf(kLabelMac1), ourPublic);
    cookieKey = crypto::hash(bytesOf(kLabelCookie), ourPublic);
    initialChain = crypto::hash(bytesOf(kConstruction));
    initialHash = crypto::hash(initialChain, bytesOf(kIdentifier));
    sendScratch.resize(kMaxPacketSize + 64);
    recvScratch.resize(kMaxPacketSize + 64);
}

Device::~Device() {
    for (auto& p : peers)
        clearSession(*p);
    crypto::wipe(ourPrivate.data(), ourPrivate.size());
}

Peer& Device::addPeer(PeerConfig config) {
    auto peer = std::make_unique<Peer>(std::move(config));
    // A small-order peer key leaves precomputedStatic all zero. initiateHandshake and
    // consumeInitiation test for that and refuse the handshake.
    if (!crypto::dh(peer->precomputedStatic, ourPrivate, peer->publicKey()))
        peer->precomputedStatic = {};
    peers.push_back(std::move(peer));
    return *peers.back();
}

Peer* Device::findPeer(const Key& publicKey) {
    for (auto& p : peers)
        if (sodium_memcmp(p->publicKey().data(), publicKey.data(), 32) == 0)
            return p.get();
    return nullptr;
}

Peer* Device::peerForDestination(const IpAddr& destination) {
    Peer* best = nullptr;
    int bestLength = -1;
    for (auto& p : peers)
        for (const auto& prefix : p->configuration().allowedIps)
            if (prefix.length > bestLength && prefix.contains(destination)) {
                best = p.get();
                bestLength = prefix.length;
            }
    return best;
}

void Device::setPeerAdmission(std::function<std::optional<PeerConfig>(const Key&)> admit,
                              std::size_t maxPeers) {
    admission = std::move(admit);
    admissionLimit = maxPeers;
}

// Draws random indices until one is nonzero and unused. Zero is reserved, and dropIndex treats it
// as no index.
std::uint32_t Device::newIndex(Peer& peer) {
    for (;;) {
        std::uint32_t index;
        crypto::randomBytes(&index, sizeof index);
        if (index != 0 && indices.emplace(index, &peer).second)
            return index;
    }
}

void Device::dropIndex(std::uint32_t index) {
    if (index != 0)
        indices.erase(index);
}

void Device::dropKeypair(std::unique_ptr<Keypair>& keypair) {
    if (keypair) {
        dropIndex(keypair->localIndex);
        keypair.reset();
    }
}

// The indices of all three keypairs and of a pending handshake leave the map before the state is
// wiped, so no entry keeps pointing at the reset peer.
void Device::clearSession(Peer& peer) {
    dropKeypair(peer.current);
    dropKeypair(peer.previous);
    dropKeypair(peer.next);
    if (peer.handshake.state != Peer::HandshakeState::None)
        dropIndex(peer.handshake.localIndex);
    crypto::wipe(&peer.handshake, sizeof peer.handshake);
    peer.handshake = {};
}

// Keys past the reject time or message limit never seal again; the packet waits for a new session.
bool Device::usable(const Keypair* keypair) const {
    return keypair && now() - keypair->created < kRejectAfterTime &&
           keypair->sendCounter < kRejectAfterMessages;
}

void Device::addMacs(Peer& peer, std::uint8_t* msg, std::size_t size) {
    // MAC1 covers everything before the last 32 bytes and MAC2 everything before the last 16, so
    // MAC2 also covers MAC1.
    std::size_t mac1At = size - 32, mac2At = size - 16;
    Hash key = crypto::hash(bytesOf(kLabelMac1), peer.publicKey());
    // Stored because a cookie reply is sealed with this MAC1 as associated data.
    peer.lastMac1 = crypto::mac(key, Bytes(msg, mac1At));
    std::memcpy(msg + mac1At, peer.lastMac1.data(), 16);
    // A cookie older than the refresh time is ignored and MAC2 is sent as zeros.
    if (peer.cookie && now() - peer.cookieReceived < kCookieRefreshTime) {
        auto m2 = crypto::mac(*peer.cookie, Bytes(msg, mac2At));
        std::memcpy(msg + mac2At, m2.data(), 16);
    } else {
        std::memset(msg + mac2At, 0, 16);
    }
}

crypto::Mac Device::cookieFor(const Path& source) {
    // The secret is replaced lazily once it is 120 s old, after which cookies issued before no
    // longer validate.
    if (now() - cookieSecretBorn >= kCookieRefreshTime) {
        crypto::randomBytes(cookieSecret.data(), cookieSecret.size());
        cookieSecretBorn = now();
    }
    auto id = source.identity();
    return crypto::mac(cookieSecret, id);
}

bool Device::checkMacs(const std::uint8_t* msg, std::size_t size, const Path& source) {
    std::size_t mac1At = size - 32, mac2At = size - 16;
    auto m1 = crypto::mac(mac1Key, Bytes(msg, mac1At));
    if (sodium_memcmp(m1.data(), msg + mac1At, 16) != 0) {
        ++counters.badMac;
        return false;
    }
    if (!load)
        return true;
    auto cookie = cookieFor(source);
    auto m2 = crypto::mac(cookie, Bytes(msg, mac2At));
    if (sodium_memcmp(m2.data(), msg + mac2At, 16) == 0)
        return true;
    // Under load, a valid MAC1 with a wrong MAC2 is answered with a cookie reply instead of being
    // processed.
    sendCookieReply(msg, size, source);
    return false;
}

void Device::sendCookieReply(const std::uint8_t* msg, std::size_t size, const Path& source) {
    std::uint8_t reply[kCookieReplySize] = {};
    reply[0] = kTypeCookieReply;
    std::memcpy(reply + 4, msg + 4, 4); // the sender's index is the receiver of the reply
    crypto::randomBytes(reply + 8, 24);
    auto cookie = cookieFor(source);
    // The cookie is sealed under the key from our public key, with the message's MAC1 as
    // associated data, binding the reply to that message.
    crypto::xseal(reply + 32, cookieKey, reply + 8, cookie, Bytes(msg + size - 32, 16));
    ++counters.cookiesSent;
    output.sendTo(source, reply, sizeof reply);
}

void Device::initiateHandshake(Peer& peer) {
    // At most one initiation per rekey timeout. Callers wanting an immediate retry first move
    // lastInitiationSent back by that timeout.
    if (now() - peer.lastInitiationSent < kRekeyTimeout)
        return;
    // The attempt window opens at the first initiation. A response or tick after the rekey attempt
    // time closes it.
    if (!peer.handshakeAttempting) {
        peer.handshakeAttempting = true;
        peer.handshakeAttemptsSince = now();
    }
    // A pending handshake's index is released before the reset, so a peer holds at most one
    // handshake index.
    if (peer.handshake.state != Peer::HandshakeState::None)
        dropIndex(peer.handshake.localIndex);
    auto& hs = peer.handshake;
    hs = {};
    hs.state = Peer::HandshakeState::InitiationSent;
    // Timed as a sent initiation even when the exchange below fails, so that such an attempt is
    // retried and given up as one that nobody answers.
    peer.lastInitiationSent = now();
    // Jitter of 0 to 332 ms, added by tick to the retransmit delay.
    peer.retransmitJitter = std::chrono::milliseconds(randombytes_uniform(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kMaxJitter).count())));
    peer.lastSent = now();
    hs.ephemeralPrivate = newEphemeral();
    Key ephPublic = publicKeyOf(hs.ephemeralPrivate);

    Hash chain = initialChain;
    // The transcript hash starts mixed with the responder's static key; the ephemeral public key
    // then goes into both chain and hash.
    Hash h = mixHash(initialHash, peer.publicKey());
    crypto::kdf(chain, ephPublic, &chain);
    h = mixHash(h, ephPublic);
    Key shared;
    Hash k;
    if (isZero(peer.precomputedStatic) || !crypto::dh(shared, hs.ephemeralPrivate, peer.publicKey())) {
        // A peer key of small order: no message, and no index for an answer that cannot come.
        crypto::wipe(hs.ephemeralPrivate.data(), hs.ephemeralPrivate.size());
        ++counters.failedInitiations;
        return;
    }
    hs.localIndex = newIndex(peer);

    std::uint8_t msg[kInitiationSize] = {};
    msg[0] = kTypeInitiation;
    put32(msg + 4, hs.localIndex);
    std::memcpy(msg + 8, ephPublic.data(), 32);
    crypto::kdf(chain, shared, &chain, &k);
    // Our static public key is sealed under the key from the ephemeral-static DH, with the hash as
    // associated data. The 32 bytes plus a 16-byte tag fill bytes 40..87.
    crypto::seal(msg + 40, k, 0, ourPublic, h);
    h = mixHash(h, Bytes(msg + 40, 48));
    // The static-static DH is mixed next, and the timestamp is sealed under the resulting key into
    // bytes 88..115.
    crypto::kdf(chain, peer.precomputedStatic, &chain, &k);
    std::uint8_t stamp[12];
    tai64n(stamp, clock.wallNanos());
    crypto::seal(msg + 88, k, 0, Bytes(stamp, 12), h);
    h = mixHash(h, Bytes(msg + 88, 28));
    hs.chain = chain;
    hs.hash = h;
    crypto::wipe(shared.data(), shared.size());
    crypto::wipe(k.data(), k.size());

    addMacs(peer, msg, sizeof msg);
    output.sendToPeer(peer, msg, sizeof msg, true);
}

void Device::retryHandshake(Peer& peer) {
    if (!peer.handshakeAttempting || peer.handshake.state != Peer::HandshakeState::InitiationSent)
        return;
    // Passes the rate limit in initiateHandshake while keeping the current attempt window.
    peer.lastInitiationSent = now() - kRekeyTimeout;
    initiateHandshake(peer);
}

// Mirrors the initiator's steps with our static key in its place. Any mismatch of keys or
// transcript makes an open fail, and the message is counted as badHandshake.
void Device::consumeInitiation(const std::uint8_t* msg, const Path& source) {
    Hash chain = initialChain;
    Hash h = mixHash(initialHash, ourPublic);
    Key ephemeral;
    std::memcpy(ephemeral.data(), msg + 8, 32);
    crypto::kdf(chain, ephemeral, &chain);
    h = mixHash(h, ephemeral);
    Key shared;
    Hash k;
    if (!crypto::dh(shared, ourPrivate, ephemeral)) {
        ++counters.badHandshake;
        return;
    }
    crypto::kdf(chain, shared, &chain, &k);
    Key initiatorStatic;
    if (!crypto::open(initiatorStatic.data(), k, 0, Bytes(msg + 40, 48), h)) {
        ++counters.badHandshake;
        return;
    }
    h = mixHash(h, Bytes(msg + 40, 48));
    Peer* peer = findPeer(initiatorStatic);
    Key staticShared;
    // Known peers reuse their precomputed static DH; for unknown initiators it is computed here
    // before admission.
    if (peer) {
        staticShared = peer->precomputedStatic;
    } else if (!crypto::dh(staticShared, ourPrivate, initiatorStatic)) {
        ++counters.badHandshake;
        return;
    }
    if (isZero(staticShared)) {
        ++counters.badHandshake;
        return;
    }
    crypto::kdf(chain, staticShared, &chain, &k);
    std::uint8_t stamp[12];
    if (!crypto::open(stamp, k, 0, Bytes(msg + 88, 28), h)) {
        ++counters.badHandshake;
        return;
    }
    h = mixHash(h, Bytes(msg + 88, 28));
    if (!peer) {
        // Admitted only now that the initiator proved it holds its static key.
        std::optional<PeerConfig> config;
        // Admission is asked only while there are fewer peers than the configured limit.
        if (admission && peers.size() < admissionLimit)
            config = admission(initiatorStatic);
        if (!config) {
            ++counters.badHandshake;
            return;
        }
        config->publicKey = initiatorStatic;
        peer = &addPeer(std::move(*config));
    }
    // Timestamps must strictly increase and initiations must be at least 20 ms apart; a replay of
    // the same initiation has an equal timestamp and is dropped.
    if (std::memcmp(stamp, peer->lastTimestamp, 12) <= 0 ||
        now() - peer->lastInitiationConsumed < kHandshakeInitiationRate) {
        ++counters.replayed;
        return;
    }
    std::memcpy(peer->lastTimestamp, stamp, 12);
    peer->lastInitiationConsumed = now();

    // The response.
    if (peer->handshake.state != Peer::HandshakeState::None)
        dropIndex(peer->handshake.localIndex);
    auto& hs = peer->handshake;
    hs = {};
    hs.remoteIndex = get32(msg + 4);
    hs.remoteEphemeral = ephemeral;
    hs.localIndex = newIndex(*peer);
    Key ephPrivate = newEphemeral();
    Key ephPublic = publicKeyOf(ephPrivate);
    std::uint8_t resp[kResponseSize] = {};
    resp[0] = kTypeResponse;
    put32(resp + 4, hs.localIndex);
    put32(resp + 8, hs.remoteIndex);
    std::memcpy(resp + 12, ephPublic.data(), 32);
    crypto::kdf(chain, ephPublic, &chain);
    h = mixHash(h, ephPublic);
    // Both DHs run and mix into the chain before ok is checked; either failing abandons the
    // response and frees the new index.
    bool ok = crypto::dh(shared, ephPrivate, ephemeral);
    crypto::kdf(chain, shared, &chain);
    ok = crypto::dh(shared, ephPrivate, initiatorStatic) && ok;
    crypto::kdf(chain, shared, &chain);
    if (!ok) {
        dropIndex(hs.localIndex);
        hs = {};
        ++counters.badHandshake;
        return;
    }
    Key psk = peer->configuration().psk.value_or(Key{});
    Hash tau;
    // Three outputs give the next chain, tau for the hash, and the key sealing the empty payload.
    crypto::kdf(chain, psk, &chain, &tau, &k);
    h = mixHash(h, tau);
    // The empty payload seals to just a 16-byte tag at 44..59, which proves the responder derived
    // the same keys.
    crypto::seal(resp + 44, k, 0, {}, h);
    h = mixHash(h, Bytes(resp + 44, 16));
    hs.chain = chain;
    hs.hash = h;
    hs.state = Peer::HandshakeState::ResponseSent;
    crypto::wipe(ephPrivate.data(), 32);
    crypto::wipe(shared.data(), 32);
    crypto::wipe(psk.data(), 32);
    crypto::wipe(tau.data(), 32);
    crypto::wipe(k.data(), 32);

    deriveKeypair(*peer, false);
    // The response goes back to the address the initiation came from.
    peer->endpoint = source;
    peer->lastReceived = now();
    addMacs(*peer, resp, sizeof resp);
    peer->lastSent = now();
    output.sendToPeer(*peer, resp, sizeof resp, false);
}

void Device::consumeResponse(const std::uint8_t* msg, const Path& source) {
    // The response's receiver field names the index from our initiation.
    auto it = indices.find(get32(msg + 8));
    if (it == indices.end()) {
        ++counters.badHandshake;
        return;
    }
    Peer& peer = *it->second;
    auto& hs = peer.handshake;
    // Only a pending initiation with exactly this index accepts a response. A second response
    // fails because deriveKeypair resets the handshake state.
    if (hs.state != Peer::HandshakeState::InitiationSent || hs.localIndex != get32(msg + 8)) {
        ++counters.badHandshake;
        return;
    }
    Hash chain = hs.chain, h = hs.hash, k;
    Key ephemeral;
    std::memcpy(ephemeral.data(), msg + 12, 32);
    crypto::kdf(chain, ephemeral, &chain);
    h = mixHash(h, ephemeral);
    Key shared;
    bool ok = crypto::dh(shared, hs.ephemeralPrivate, ephemeral);
    crypto::kdf(chain, shared, &chain);
    ok = crypto::dh(shared, ourPrivate, ephemeral) && ok;
    crypto::kdf(chain, shared, &chain);
    Key psk = peer.configuration().psk.value_or(Key{});
    Hash tau;
    crypto::kdf(chain, psk, &chain, &tau, &k);
    h = mixHash(h, tau);
    std::uint8_t empty[1];
    // All DH and open results are gathered in ok and checked once, after every key is derived.
    ok = crypto::open(empty, k, 0, Bytes(msg + 44, 16), h) && ok;
    crypto::wipe(shared.data(), 32);
    crypto::wipe(psk.data(), 32);
    if (!ok) {
        ++counters.badHandshake;
        return;
    }
    h = mixHash(h, Bytes(msg + 44, 16));
    hs.chain = chain;
    hs.hash = h;
    hs.remoteIndex = get32(msg + 4);
    deriveKeypair(peer, true);
    peer.endpoint = source;
    peer.lastReceived = now();
    // The response counts as an answer: the unanswered-send timer and the attempt window both end.
    peer.firstUnansweredSend.reset();
    peer.handshakeAttempting = false;
    if (peer.staged.empty())
        sendKeepalive(peer); // confirms the new keys to the responder
    else
        flushStaged(peer);
}

void Device::deriveKeypair(Peer& peer, bool initiator) {
    auto& hs = peer.handshake;
    auto kp = std::make_unique<Keypair>();
    Hash first, second;
    // Two outputs of the final chain with empty input. The initiator sends with the first and the
    // responder with the second, so each side's send key is the other's receive key.
    crypto::kdf(hs.chain, {}, &first, &second);
    kp->sendKey = initiator ? first : second;
    kp->recvKey = initiator ? second : first;
    kp->localIndex = hs.localIndex;
    kp->remoteIndex = hs.remoteIndex;
    kp->created = now();
    kp->initiator = initiator;
    crypto::wipe(first.data(), 32);
    crypto::wipe(second.data(), 32);
    crypto::wipe(&hs, sizeof hs);
    hs = {}; // the index now belongs to the keypair
    peer.lastSessionDerived = now();
    peer.rekeyOnReceiveAsked = false;
    // Initiator keys become current at once. The old current becomes previous, so packets still in
    // flight under it are accepted.
    if (initiator) {
        dropKeypair(peer.previous);
        if (peer.next) {
            // An unconfirmed responder session is replaced by ours.
            peer.previous = std::move(peer.next);
            dropKeypair(peer.current);
        } else {
            peer.previous = std::move(peer.current);
        }
        peer.current = std::move(kp);
    } else {
        // Responder keys wait in next until consumeTransport sees a packet under them.
        dropKeypair(peer.next);
        peer.next = std::move(kp);
    }
}

void Device::consumeCookieReply(const std::uint8_t* msg) {
    auto it = indices.find(get32(msg + 4));
    if (it == indices.end()) {
        ++counters.staleCookie;
        return;
    }
    Peer& peer = *it->second;
    Hash key = crypto::hash(bytesOf(kLabelCookie), peer.publicKey());
    crypto::Mac cookie;
    // Opens with the MAC1 we last sent as associated data, so only a reply to our latest message
    // decrypts.
    if (!crypto::xopen(cookie.data(), key, msg + 8, Bytes(msg + 32, 32), peer.lastMac1)) {
        ++counters.staleCookie;
        return;
    }
    peer.cookie = cookie;
    peer.cookieReceived = now();
    // Retry at once with the cookie rather than waiting for the retransmit timer.
    peer.lastInitiationSent = now() - kRekeyTimeout;
    if (peer.handshake.state == Peer::HandshakeState::InitiationSent)
        initiateHandshake(peer);
}

void Device::consumeTransport(const std::uint8_t* msg, std::size_t size, const Path& source) {
    std::uint32_t index = get32(msg + 4);
    auto it = indices.find(index);
    if (it == indices.end()) {
        ++counters.noSession;
        return;
    }
    Peer& peer = *it->second;
    Keypair* kp = nullptr;
    // The index may belong to any of the three keypairs; the match chooses the key that opens the
    // packet.
    for (auto* cand : {peer.current.get(), peer.previous.get(), peer.next.get()})
        if (cand && cand->localIndex == index)
            kp = cand;
    if (!kp || now() - kp->created >= kRejectAfterTime) {
        ++counters.noSession;
        return;
    }
    std::uint64_t counter = get64(msg + 8);
    std::size_t sealedSize = size - kTransportHeaderSize;
    std::uint8_t* plain = recvScratch.data();
    // Counters at the reject limit are refused before decryption. The replay window is updated
    // only after authentication, so packets that fail to open never move it.
    if (counter >= kRejectAfterMessages ||
        !crypto::open(plain, kp->recvKey, counter, Bytes(msg + kTransportHeaderSize, sealedSize), {})) {
        ++counters.badPacket;
        return;
    }
    if (!kp->replay.accept(counter)) {
        ++counters.replayed;
        return;
    }
    // The first valid packet under next confirms it: next becomes current, current becomes
    // previous, and staged packets go out.
    if (kp == peer.next.get()) {
        dropKeypair(peer.previous);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        flushStaged(peer);
    }
    peer.endpoint = source;
    peer.lastReceived = now();
    peer.firstUnansweredSend.reset();
    // An initiator starts one rekey on receive once its session is 180 - 10 - 5 = 165 s old.
    if (peer.current && peer.current->initiator && !peer.rekeyOnReceiveAsked &&
        now() - peer.current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        peer.rekeyOnReceiveAsked = true;
        initiateHandshake(peer);
    }
    std::size_t plainSize = sealedSize - kTagSize;
    if (plainSize == 0)
        return; // keepalive
    // The inner version sets how the length is read: IPv4 total length at bytes 2..3, or IPv6
    // payload length at 4..5 plus the 40-byte header. Padding beyond that length is dropped.
    auto addrs = packetAddrs(plain, plainSize);
    std::size_t length = 0;
    if (addrs && addrs->source.family == 4)
        length = std::size_t(plain[2]) << 8 | plain[3];
    else if (addrs)
        length = (std::size_t(plain[4]) << 8 | plain[5]) + 40;
    // A length past the decrypted data or below the header size is bad; e.g. an IPv4 header
    // claiming 100 bytes in 64 decrypted bytes.
    if (!addrs || length > plainSize || length < (addrs->source.family == 4 ? 20u : 40u)) {
        ++counters.badPacket;
        return;
    }
    // The inner source address must lie in one of this peer's allowed prefixes.
    bool allowed = std::any_of(peer.configuration().allowedIps.begin(), peer.configuration().allowedIps.end(),
                               [&](const Prefix& p) { return p.contains(addrs->source); });
    if (!allowed) {
        ++counters.notAllowed;
        return;
    }
    // Received data arms a keepalive 10 s later unless one is already due; any send before then
    // clears it in sendTransport.
    if (!peer.keepaliveDue)
        peer.keepaliveDue = now() + kKeepaliveTimeout;
    output.deliver(peer, plain, length);
}

void Device::receive(const std::uint8_t* data, std::size_t size, const Path& source) {
    // Every message type has three zero bytes after the type byte.
    if (size < 4 || data[1] != 0 || data[2] != 0 || data[3] != 0) {
        ++counters.badPacket;
        return;
    }
    switch (data[0]) {
    case kTypeInitiation:
        // checkMacs counts its own failures, so only a wrong size is counted here.
        if (size == kInitiationSize && checkMacs(data, size, source))
            consumeInitiation(data, source);
        else if (size != kInitiationSize)
            ++counters.badPacket;
        break;
    case kTypeResponse:
        if (size == kResponseSize && checkMacs(data, size, source))
            consumeResponse(data, source);
        else if (size != kResponseSize)
            ++counters.badPacket;
        break;
    case kTypeCookieReply:
        if (size == kCookieReplySize)
            consumeCookieReply(data);
        else
            ++counters.badPacket;
        break;
    case kTypeTransport:
        // From header plus tag (32 bytes) up to a maximum-size packet with header and tag added.
        if (size >= kTransportMinSize && size <= kMaxPacketSize + kTransportMinSize)
            consumeTransport(data, size, source);
        else
            ++counters.badPacket;
        break;
    default:
        ++counters.badPacket;
    }
}

void Device::sendTransport(Peer& peer, Keypair& kp, const std::uint8_t* packet, std::size_t size) {
    // Rounded up to a multiple of 16; e.g. 100 bytes pad to 112 for a total of 16 + 112 + 16 =
    // 144, and a 0-byte keepalive totals 32.
    std::size_t padded = (size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    std::size_t total = kTransportHeaderSize + padded + kTagSize;
    std::uint8_t* out = sendScratch.data();
    std::memset(out, 0, 4);
    out[0] = kTypeTransport;
    put32(out + 4, kp.remoteIndex);
    // Post-incremented, so a keypair's first packet uses counter 0.
    std::uint64_t counter = kp.sendCounter++;
    put64(out + 8, counter);
    // Pad in place after the header, then seal over it.
    std::uint8_t* body = out + kTransportHeaderSize;
    if (size > 0)
        std::memmove(body, packet, size);
    std::memset(body + size, 0, padded - size);
    crypto::seal(body, kp.sendKey, counter, Bytes(body, padded), {});
    peer.lastSent = now();
    peer.keepaliveDue.reset();
    // Only data packets start the unanswered timer; tick starts a handshake if nothing arrives
    // within 15 s.
    if (size > 0 && !peer.firstUnansweredSend)
        peer.firstUnansweredSend = now();
    output.sendToPeer(peer, out, total, false);
}

void Device::sendKeepalive(Peer& peer) {
    if (usable(peer.current.get()))
        sendTransport(peer, *peer.current, nullptr, 0);
    else
        initiateHandshake(peer);
}

void Device::flushStaged(Peer& peer) {
    // Drains in arrival order while the current keypair stays usable; if it becomes unusable
    // midway, the rest stay staged.
    while (!peer.staged.empty() && usable(peer.current.get())) {
        auto packet = std::move(peer.staged.front());
        peer.staged.pop_front();
        sendTransport(peer, *peer.current, packet.data(), packet.size());
    }
}

void Device::send(Peer& peer, const std::uint8_t* packet, std::size_t size) {
    // Refusing size 0 here leaves zero-length sealing to keepalives.
    if (size == 0 || size > kMaxPacketSize) {
        ++counters.badPacket;
        return;
    }
    // Sends directly only with nothing staged, so packets keep their order.
    if (usable(peer.current.get()) && peer.staged.empty()) {
        Keypair& kp = *peer.current;
        sendTransport(peer, kp, packet, size);
        // Only the session's initiator rekeys on send, after 120 s or 2^60 messages.
        if (kp.initiator && (now() - kp.created >= kRekeyAfterTime || kp.sendCounter >= kRekeyAfterMessages))
            initiateHandshake(peer);
        return;
    }
    if (peer.staged.size() >= kMaxStagedPackets) {
        peer.staged.pop_front();
        ++counters.stagedOverflow;
    }
    peer.staged.emplace_back(packet, packet + size);
    if (usable(peer.current.get()))
        flushStaged(peer);
    else
        initiateHandshake(peer);
}

void Device::tick() {
    Duration t = now();
    for (auto& pp : peers) {
        Peer& peer = *pp;
        // Retransmits an unanswered initiation after 5 s plus jitter. Once 90 s have passed since
        // the first attempt, it gives up and drops the staged packets and the index.
        if (peer.handshakeAttempting && peer.handshake.state == Peer::HandshakeState::InitiationSent &&
            t - peer.lastInitiationSent >= kRekeyTimeout + peer.retransmitJitter) {
            if (t - peer.handshakeAttemptsSince >= kRekeyAttemptTime) {
                peer.handshakeAttempting = false;
                peer.staged.clear();
                dropIndex(peer.handshake.localIndex);
                peer.handshake = {};
            } else {
                initiateHandshake(peer);
            }
        }
        if (peer.keepaliveDue && t >= *peer.keepaliveDue) {
            peer.keepaliveDue.reset();
            sendKeepalive(peer);
        }
        if (peer.firstUnansweredSend && t - *peer.firstUnansweredSend >= kKeepaliveTimeout + kRekeyTimeout) {
            peer.firstUnansweredSend.reset();
            initiateHandshake(peer);
        }
        // Persistent keepalive in seconds from the config, zero meaning off; it runs only with a
        // session or a handshake in progress.
        auto keepalive = std::chrono::seconds(peer.configuration().persistentKeepalive);
        if (keepalive.count() > 0 && t - peer.lastSent >= keepalive &&
            (peer.current || peer.handshakeAttempting))
            sendKeepalive(peer);
        // Once no session has been derived for 540 s, three reject times, all keys and staged
        // packets are cleared.
        if ((peer.current || peer.next || peer.previous) &&
            t - peer.lastSessionDerived >= 3 * kRejectAfterTime) {
            clearSession(peer);
            peer.staged.clear();
        }
    }
}

} // namespace tailnet::wg
