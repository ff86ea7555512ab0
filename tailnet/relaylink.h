#pragma once

#include "tailnet/address.h"
#include "tailnet/key.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tailnet {

// One node's connection to a relay region, kept up on its own thread (reconnecting after a
// pause). Sending never blocks: frames queue up to a bound and are dropped beyond it.
class RelayLink {
public:
    using OnPacket =
        std::function<void(std::uint16_t region, const Key& source, const std::uint8_t*, std::size_t)>;
    RelayLink(RelayRegion region, const Key& nodePrivate, OnPacket onPacket, std::function<void()> onUp = {});
    ~RelayLink();
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    void start();
    void stop();
    bool connected() const { return up; }
    std::uint16_t region() const { return config.id; }
    void send(const Key& destination, const std::uint8_t* data, std::size_t size);

private:
    void run();
    bool session(int fd);
    void wake();

    RelayRegion config;
    Key nodePrivate;
    OnPacket onPacket;
    std::function<void()> onUp;
    std::thread thread;
    int wakeFd = -1;
    std::atomic<bool> stopping{false}, up{false};
    std::mutex outMutex;
    std::vector<std::uint8_t> outbox;
};

} // namespace tailnet
