#pragma once

#include "tailnet/key.h"

#include <atomic>
#include <cstdint>
#include <string>

// The relay: forwards datagrams between nodes that proved their keys. Single-threaded poll loop.
class RelayServer {
public:
    RelayServer(const tailnet::Key& privateKey, const std::string& host, std::uint16_t port);
    ~RelayServer();
    bool ok() const { return listenFd >= 0; }
    std::uint16_t port() const { return boundPort; }
    // Serves until `stop` turns true (checked at least every 200 ms).
    void serve(const std::atomic<bool>& stop);

private:
    tailnet::Key key;
    int listenFd = -1;
    std::uint16_t boundPort = 0;
};
