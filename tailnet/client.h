#pragma once

#include "tailnet/address.h"
#include "tailnet/canceltoken.h"
#include "tailnet/conn.h"
#include "tailnet/key.h"

#include <memory>
#include <mutex>
#include <string>

namespace tailnet {

class Node;

using LogFn = void (*)(const char* line);

// A client of one server node. Making it starts nothing: the first dial brings the node up.
// Shutdown contract: after close(), every dial (also one in progress) fails, and connections it
// handed out fail on their next read or write.
class Client {
public:
    Client(std::string server, const Key& nodePrivate, LogFn log);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A TCP connection to `port` of the server node; nothing and `error` on failure.
    std::unique_ptr<Conn> dialTCP(const CancelToken& token, std::uint16_t port, std::string& error);
    void close();

    // The node's own address inside the tunnel (for its first client prefix).
    static std::optional<IpAddr> ownAddress(const TunnelAddress& address, const Key& nodePublic);

private:
    std::shared_ptr<Node> up(std::string& error);
    std::unique_ptr<Conn> dial(const CancelToken& token, std::uint16_t port, std::string& error);

    std::string server;
    Key nodePrivate;
    LogFn log;
    std::mutex mutex;
    std::shared_ptr<Node> node;
    IpAddr target;
    bool closed = false;
};

} // namespace tailnet
