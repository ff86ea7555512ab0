/*
 * Implements the kernel-socket connection and a two-way copier between any two connections.
 * SocketConn checks its atomic closed flag before each system call and after each read. A
 * concurrent close() therefore both unblocks calls through shutdown and makes them report failure.
 * proxy copies one direction on a new thread and the other on the caller's thread.
 */
#include "tailnet/conn.h"

#include <cerrno>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tailnet {

SocketConn::SocketConn(int fd) : fd(fd) {}

SocketConn::~SocketConn() {
    if (fd >= 0)
        ::close(fd);
}

ssize_t SocketConn::read(std::uint8_t* data, std::size_t size) {
    for (;;) {
        if (closed)
            return -1;
        ssize_t n = ::recv(fd, data, size, 0);
        // A read that finishes after close() still returns -1, even if it got bytes.
        if (n >= 0)
            return closed ? -1 : n;
        if (errno != EINTR)
            return -1;
    }
}

bool SocketConn::writeAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (closed)
            return false;
        // MSG_NOSIGNAL stops a reset peer from raising SIGPIPE; a short send is continued from
        // where it stopped.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void SocketConn::shutdownWrite() {
    ::shutdown(fd, SHUT_WR);
}

void SocketConn::close() {
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
}

void proxy(Conn& a, Conn& b) {
    auto copy = [](Conn& from, Conn& to) {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            ssize_t n = from.read(buf.data(), buf.size());
            if (n == 0) {
                // End of input becomes a half-close, so the opposite direction keeps copying until
                // it ends too.
                to.shutdownWrite();
                return;
            }
            if (n < 0 || !to.writeAll(buf.data(), static_cast<std::size_t>(n))) {
                // One side broke: end both directions.
                from.close();
                to.close();
                return;
            }
        }
    };
    std::thread other;
    try {
        other = std::thread([&] { copy(b, a); });
    } catch (const std::system_error&) {
        // Without a second thread there is no proxy: end both sides.
        a.close();
        b.close();
        return;
    }
    copy(a, b);
    other.join();
}

} // namespace tailnet
