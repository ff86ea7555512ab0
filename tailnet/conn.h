#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace tailnet {

// A byte stream. Shutdown contract: after close(), read returns -1 and writeAll false, and any
// call blocked in either returns at once.
class Conn {
public:
    virtual ~Conn() = default;
    // Up to `size` bytes; 0 at the end of the stream, -1 when the connection failed or was closed.
    virtual ssize_t read(std::uint8_t* data, std::size_t size) = 0;
    virtual bool writeAll(const std::uint8_t* data, std::size_t size) = 0;
    virtual void shutdownWrite() = 0;
    virtual void close() = 0;
};

// A kernel socket. Writes never raise SIGPIPE; close() shuts the socket down so that blocked calls
// return, and the descriptor itself is released by the destructor.
class SocketConn final : public Conn {
public:
    explicit SocketConn(int fd);
    ~SocketConn() override;
    ssize_t read(std::uint8_t* data, std::size_t size) override;
    bool writeAll(const std::uint8_t* data, std::size_t size) override;
    void shutdownWrite() override;
    void close() override;
    int descriptor() const { return fd; }

private:
    int fd;
    std::atomic<bool> closed{false};
};

// Copies bytes both ways, each direction on its own thread; returns when both have ended.
void proxy(Conn& a, Conn& b);

} // namespace tailnet
