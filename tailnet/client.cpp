/*
 * Brings a tunnel node up on first use and dials TCP through it to one server node. up() parses
 * the server's tunnel address, derives the client's own addresses, picks the dial target, adds the
 * server as a peer and starts the node, all under the mutex. The started node is cached for later
 * calls. dial() reads the target under the same mutex and dials through the node. close() marks
 * the client closed and stops the node outside the lock.
 */
#include "tailnet/client.h"

#include "tailnet/crypto.h"
#include "tailnet/node.h"

namespace tailnet {

Client::Client(std::string server, const Key& nodePrivate, LogFn log)
    : server(std::move(server)), nodePrivate(nodePrivate), log(log) {}

Client::~Client() {
    close();
    // Runs after close(), so the node is already stopped when the client's copy of the private key
    // is zeroed.
    crypto::wipe(nodePrivate.data(), nodePrivate.size());
}

std::optional<IpAddr> Client::ownAddress(const TunnelAddress& address, const Key& nodePublic) {
    if (address.clientPrefixes.empty())
        return std::nullopt;
    // Only the first listed prefix is used; with prefixes for two families, the address from the
    // first one is returned.
    return deriveClientAddress(address.clientPrefixes.front(), nodePublic);
}

std::shared_ptr<Node> Client::up(std::string& error) {
    std::lock_guard g(mutex);
    if (closed) {
        error = "client closed";
        return nullptr;
    }
    // A running node is reused. close() empties this field, so after close the closed check above
    // fails first.
    if (node)
        return node;
    auto address = parseTunnelAddress(server);
    if (!address) {
        error = "bad tunnel address";
        return nullptr;
    }
    Key pub = publicKeyOf(nodePrivate);
    NodeConfig config;
    config.privateKey = nodePrivate;
    config.mtu = address->mtu;
    config.relays = address->relays;
    for (const auto& prefix : address->clientPrefixes)
        config.ownAddrs.push_back(deriveClientAddress(prefix, pub));
    // The dial target is the first server address we have an own address of its family for.
    bool found = false;
    // Server addresses are scanned in listed order. The first one whose family matches any own
    // address wins; e.g. servers [v6, v4] with only a v4 prefix give the v4 address.
    for (const auto& ip : address->serverAddrs)
        for (const auto& own : config.ownAddrs)
            if (!found && own.family == ip.family) {
                target = ip;
                found = true;
            }
    if (!found) {
        error = "no client prefix for the server's address family";
        return nullptr;
    }
    auto n = std::make_shared<Node>(std::move(config));
    n->addPeer({address->serverNode, address->psk, address->allowedIps(), address->keepalive},
               {address->endpoints, !address->relays.empty()});
    if (!n->start(error))
        return nullptr;
    if (log)
        log("tailnet node up");
    // Cached only after start succeeds, so a failed start lets the next dial try again.
    node = n;
    return node;
}

std::unique_ptr<Conn> Client::dialTCP(const CancelToken& token, std::uint16_t port, std::string& error) {
    try {
        return dial(token, port, error);
    } catch (const std::exception&) {
        // Out of memory, threads or descriptors: the node cannot come up or connect.
        error = "out of resources";
        return nullptr;
    }
}

std::unique_ptr<Conn> Client::dial(const CancelToken& token, std::uint16_t port, std::string& error) {
    auto n = up(error);
    if (!n)
        return nullptr;
    IpAddr to;
    {
        std::lock_guard g(mutex);
        to = target;
    }
    return n->interface().dial(to, port, token, error);
}

void Client::close() {
    std::shared_ptr<Node> n;
    {
        std::lock_guard g(mutex);
        closed = true;
        // The node is taken out under the lock and stopped after it, so stop() never runs while
        // holding the mutex that up() and dial() take.
        n.swap(node);
    }
    if (n)
        n->stop();
}

} // namespace tailnet
