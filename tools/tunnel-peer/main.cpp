// The tunnel's far side for tests, benchmarks and the demo:
//   tunnel-peer node  …  a NAS-side node (WireGuard over UDP and relays, services inside the tunnel)
//   tunnel-peer relay …  a relay server
//   tunnel-peer connect … a client through the bridge, holding one loopback port open
//   tunnel-peer identity … a fresh client identity and its tunnel address
//   tunnel-peer address … a tunnel address for a given server key and endpoint
//   tunnel-peer tcp-source / tcp-read … kernel TCP load for throughput runs
// Each prints "ready" after its facts and runs until its standard input ends.

#include "relayserver.h"

#include "tailcatbridge.h"
#include "tailnet/address.h"
#include "tailnet/conn.h"
#include "tailnet/node.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tailnet;

namespace {

// Exit code 2 covers bad arguments and also failures reported through here, such as a node that
// fails to start.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "tunnel-peer: %s\n", why.c_str());
    std::exit(2);
}

// rfind keeps an IPv6 address's colons in the host. "[::1]:80" gives ::1 and 80. A port that isn't
// a number makes atoi return 0, which is rejected.
std::optional<Endpoint> parseEndpoint(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto ip = IpAddr::parse(host);
    int port = std::atoi(text.c_str() + colon + 1);
    if (!ip || port <= 0 || port > 65535)
        return std::nullopt;
    return Endpoint{*ip, static_cast<std::uint16_t>(port)};
}

std::optional<Prefix> parsePrefix(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    auto ip = IpAddr::parse(text.substr(0, slash));
    int len = std::atoi(text.c_str() + slash + 1);
    // The allowed length depends on the family: up to 32 for IPv4 and up to 128 for IPv6.
    if (!ip || len < 0 || len > (ip->family == 4 ? 32 : 128))
        return std::nullopt;
    return Prefix{*ip, static_cast<std::uint8_t>(len)};
}

// Tries hex first, then the private-key text form; otherwise it exits.
Key keyArg(const std::string& text) {
    if (auto k = keyFromHex(text))
        return *k;
    if (auto k = parsePrivateKey(text))
        return *k;
    usage("bad key " + text);
}

// Standard base64 with padding. The 32 bytes make 11 groups; the last group holds only 2 bytes, so
// the result is 43 characters plus one '=', 44 in all.
std::string wgBase64(const Key& k) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < 32; i += 3) {
        std::uint32_t v = std::uint32_t(k[i]) << 16 | (i + 1 < 32 ? std::uint32_t(k[i + 1]) << 8 : 0) |
                          (i + 2 < 32 ? k[i + 2] : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < 32 ? a[(v >> 6) & 63] : '=';
        out += i + 2 < 32 ? a[v & 63] : '=';
    }
    return out;
}

// Blocks until standard input ends and throws the lines away; the commands use this as their stop
// signal.
void waitForStdinEnd() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

// Returns a connected socket, or -1 after closing any socket it opened. TCP_NODELAY sends small
// writes without waiting to merge them.
int kernelConnect(const Endpoint& to) {
    sockaddr_storage ss{};
    socklen_t len;
    if (to.addr.family == 4) {
        auto& sin = reinterpret_cast<sockaddr_in&>(ss);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(to.port);
        std::memcpy(&sin.sin_addr, to.addr.bytes.data(), 4);
        len = sizeof sin;
    } else {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(to.port);
        std::memcpy(&sin6.sin6_addr, to.addr.bytes.data(), 16);
        len = sizeof sin6;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Port 0 lets the system choose; the chosen port is read back with getsockname and stored in
// bound. SO_REUSEADDR lets a recently used port be bound again.
int kernelListen(const Endpoint& at, std::uint16_t& bound) {
    sockaddr_storage ss{};
    socklen_t len;
    if (at.addr.family == 4) {
        auto& sin = reinterpret_cast<sockaddr_in&>(ss);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(at.port);
        std::memcpy(&sin.sin_addr, at.addr.bytes.data(), 4);
        len = sizeof sin;
    } else {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(at.port);
        std::memcpy(&sin6.sin6_addr, at.addr.bytes.data(), 16);
        len = sizeof sin6;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0)
        return -1;
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    return fd;
}

// Services a node offers inside the tunnel.
struct Service {
    // Chooses the branch in serve; forwardTo is used only by "forward".
    std::string kind; // http, echo, source, sink, counter, forward
    Endpoint forwardTo;
};

// Bytes the counter services have handed to the stack, over all their connections.
std::atomic<std::uint64_t> counted{0};

// Each connection runs here on its own detached thread. On every path that reaches the end, the
// tunnel connection is closed after the service's loop.
void serve(std::unique_ptr<Conn> conn, const Service& service) {
    std::vector<std::uint8_t> buf(64 * 1024);
    if (service.kind == "http") {
        std::string request;
        // Reads until the end of the head or at least 16384 bytes, then ignores what was asked;
        // the reply is always the same small JSON body.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            ssize_t n = conn->read(buf.data(), buf.size());
            if (n <= 0)
                return;
            request.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
        }
        std::string body = "{\"version\":\"tunnel-peer\"}";
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        conn->writeAll(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
        conn->shutdownWrite();
        // Sends nothing more but keeps reading until the peer closes, and only then closes.
        while (conn->read(buf.data(), buf.size()) > 0) {
        }
    } else if (service.kind == "echo") {
        for (;;) {
            ssize_t n = conn->read(buf.data(), buf.size());
            // Stops at end of input, on a read error or when a write fails.
            if (n <= 0 || !conn->writeAll(buf.data(), static_cast<std::size_t>(n)))
                break;
        }
        conn->shutdownWrite();
    } else if (service.kind == "source") {
        std::memset(buf.data(), 'x', buf.size());
        // Writes a buffer of 'x' over and over until a write fails.
        while (conn->writeAll(buf.data(), buf.size())) {
        }
    } else if (service.kind == "counter") {
        // 64-bit little-endian counters 0, 1, 2, …: a reader finds every lost, doubled or
        // reordered byte.
        for (std::uint64_t next = 0;;) {
            // A 65536-byte buffer holds 8192 counters, so the second write starts at 8192. Each
            // counter is written least significant byte first.
            for (std::size_t i = 0; i < buf.size(); i += 8, ++next)
                for (std::size_t b = 0; b < 8; ++b)
                    buf[i + b] = static_cast<std::uint8_t>(next >> (8 * b));
            if (!conn->writeAll(buf.data(), buf.size()))
                break;
            // Added only after the write succeeded. The counter is shared by all service threads
            // and read by the "written" command.
            counted += buf.size();
        }
    } else if (service.kind == "sink") {
        while (conn->read(buf.data(), buf.size()) > 0) {
        }
    } else if (service.kind == "forward") {
        int fd = kernelConnect(service.forwardTo);
        if (fd < 0)
            return;
        // A fixed receive buffer: when the tunnel is slower than the service, the backlog stays
        // with the service instead of growing to megabytes in this node's socket.
        int receiveBuffer = 128 * 1024;
        // Set before SocketConn wraps the socket and before any data moves.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        SocketConn far(fd);
        proxy(*conn, far);
    }
    conn->close();
}

int runNode(const std::vector<std::string>& args) {
    NodeConfig config;
    std::optional<Key> priv;
    Endpoint listenAt{*IpAddr::parse("127.0.0.1"), 0};
    std::vector<IpAddr> tunnelAddrs;
    std::vector<Prefix> prefixes;
    std::vector<Endpoint> advertised;
    bool advertiseListen = true;
    std::vector<RelayRegion> relays;
    std::optional<Key> psk;
    std::uint16_t keepalive = 25;
    bool underLoad = false;
    std::map<std::uint16_t, Service> services;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Takes the next argument and moves i past it; a missing value exits.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                usage("missing value after " + args[i]);
            return args[++i];
        };
        const auto& a = args[i];
        if (a == "--private")
            priv = keyArg(value());
        else if (a == "--listen") {
            auto ep = parseEndpoint(value());
            if (!ep)
                usage("bad --listen");
            listenAt = *ep;
        } else if (a == "--tunnel-addr") {
            auto ip = IpAddr::parse(value());
            if (!ip)
                usage("bad --tunnel-addr");
            tunnelAddrs.push_back(*ip);
        } else if (a == "--client-prefix") {
            auto p = parsePrefix(value());
            if (!p)
                usage("bad --client-prefix");
            prefixes.push_back(*p);
        } else if (a == "--endpoint") {
            auto ep = parseEndpoint(value());
            if (!ep)
                usage("bad --endpoint");
            advertised.push_back(*ep);
        } else if (a == "--no-listen-endpoint")
            advertiseListen = false;
        else if (a == "--relay") {
            // HOST:PORT:RELAYKEYHEX[:REGION]
            std::stringstream ss(value());
            std::string host, port, key, region = "1";
            std::getline(ss, host, ':');
            std::getline(ss, port, ':');
            std::getline(ss, key, ':');
            std::getline(ss, region, ':');
            auto k = keyFromHex(key);
            if (!k || std::atoi(port.c_str()) <= 0)
                usage("bad --relay");
            relays.push_back({static_cast<std::uint16_t>(std::atoi(region.c_str())),
                              static_cast<std::uint16_t>(std::atoi(port.c_str())), *k, host});
        } else if (a == "--psk")
            psk = keyArg(value());
        else if (a == "--keepalive")
            keepalive = static_cast<std::uint16_t>(std::atoi(value().c_str()));
        else if (a == "--under-load")
            underLoad = true;
        else if (a == "--http" || a == "--echo" || a == "--source" || a == "--sink" || a == "--counter")
            services[static_cast<std::uint16_t>(std::atoi(value().c_str()))] = {a.substr(2), {}};
        else if (a == "--forward") {
            auto v = value();
            auto eq = v.find('=');
            auto to = eq == std::string::npos ? std::nullopt : parseEndpoint(v.substr(eq + 1));
            if (!to)
                usage("bad --forward PORT=HOST:PORT");
            services[static_cast<std::uint16_t>(std::atoi(v.c_str()))] = {"forward", *to};
        } else
            usage("unknown option " + a);
    }
    if (tunnelAddrs.empty())
        tunnelAddrs.push_back(*IpAddr::parse("fd7a:7463::1"));
    if (prefixes.empty())
        prefixes.push_back(*parsePrefix("fd7a:7463:0:1::/64"));
    // Without --private, a new key is made each run, so the node's identity changes every time.
    Key key = priv.value_or(generatePrivateKey());
    config.privateKey = key;
    config.ownAddrs = tunnelAddrs;
    config.bind = listenAt;
    config.relays = relays;
    Node node(config);
    // Admits any client key. Its peer gets the shared psk and one host route per client prefix,
    // each derived from the prefix and that client's key.
    node.setAdmission(
        [prefixes, psk](const Key& clientKey) -> std::optional<wg::PeerConfig> {
            wg::PeerConfig peer;
            peer.psk = psk;
            for (const auto& p : prefixes)
                peer.allowedIps.push_back(Prefix::host(deriveClientAddress(p, clientKey)));
            return peer;
        },
        256);
    node.setUnderLoad(underLoad);
    std::string error;
    if (!node.start(error))
        usage(error);
    // Returns false for a port that no option named, so "open" can only reopen ports from the
    // command line. Each service is copied into the listener, and each accepted connection gets
    // its own detached thread.
    auto openService = [&](std::uint16_t port) {
        auto it = services.find(port);
        if (it == services.end())
            return false;
        Service service = it->second;
        return node.interface().listen(port, [service](std::unique_ptr<TcpConn> conn) {
            std::thread([c = std::move(conn), service]() mutable { serve(std::move(c), service); }).detach();
        });
    };
    for (auto& [port, s] : services)
        if (!openService(port))
            usage("cannot listen on tunnel port " + std::to_string(port));

    TunnelAddress address;
    address.serverNode = publicKeyOf(key);
    // A fresh disco key whose private half is thrown away.
    address.serverDisco = publicKeyOf(generatePrivateKey());
    address.serverAddrs = tunnelAddrs;
    address.clientPrefixes = prefixes;
    if (advertiseListen) {
        Endpoint self = listenAt;
        // The listen port may be 0, so the advertised endpoint uses the UDP port actually bound.
        self.port = node.udpPort();
        address.endpoints.push_back(self);
    }
    for (const auto& ep : advertised)
        address.endpoints.push_back(ep);
    address.relays = relays;
    address.psk = psk;
    address.keepalive = keepalive;
    // "ready" is printed last, so a reader can collect the facts before it.
    std::printf("address %s\nnode %s\nudp %u\nready\n", printTunnelAddress(address).c_str(),
                printNodeKey(address.serverNode).c_str(), node.udpPort());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        // Commands are "close PORT", "open PORT", "written" and "quit". The port stays 0 when it
        // is missing, and unknown commands are still answered with "ok".
        int port = 0;
        in >> cmd >> port;
        if (cmd == "close")
            node.interface().stopListening(static_cast<std::uint16_t>(port));
        else if (cmd == "open")
            openService(static_cast<std::uint16_t>(port));
        else if (cmd == "written")
            std::printf("written %llu\n", static_cast<unsigned long long>(counted.load()));
        else if (cmd == "quit")
            break;
        std::printf("ok %s\n", cmd.c_str());
        std::fflush(stdout);
    }
    node.stop();
    std::_Exit(0); // detached service threads may still be winding down
}

int runRelay(const std::vector<std::string>& args) {
    Endpoint at{*IpAddr::parse("127.0.0.1"), 0};
    std::optional<Key> priv;
    // Arguments are read in pairs; an odd trailing argument is ignored. The listen address must be
    // IPv4.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--listen") {
            auto ep = parseEndpoint(args[i + 1]);
            if (!ep || ep->addr.family != 4)
                usage("bad --listen");
            at = *ep;
        } else if (args[i] == "--private")
            priv = keyArg(args[i + 1]);
        else
            usage("unknown option " + args[i]);
    }
    Key key = priv.value_or(generatePrivateKey());
    RelayServer server(key, at.addr.text(), at.port);
    if (!server.ok())
        usage("cannot listen");
    Key pub = publicKeyOf(key);
    // Prints the bound port and the public key in hex; a node takes them in its --relay option.
    std::printf("relay %u %s\nready\n", server.port(), toHex(pub.data(), 32).c_str());
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    // serve runs until stop is set, and stop is set by this thread once standard input ends; join
    // then collects the thread.
    std::thread stdinWatch([&] {
        waitForStdinEnd();
        stop = true;
    });
    server.serve(stop);
    stdinWatch.join();
    return 0;
}

int runConnect(const std::vector<std::string>& args) {
    std::string address, priv;
    int port = 0;
    // Unset options stay empty, or 0 for the port. Unknown options exit.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--address")
            address = args[i + 1];
        else if (args[i] == "--private")
            priv = args[i + 1];
        else if (args[i] == "--port")
            port = std::atoi(args[i + 1].c_str());
        else
            usage("unknown option " + args[i]);
    }
    std::int32_t code = 0;
    std::uint64_t h = BRTailcatCreateWithPort(address.c_str(), priv.c_str(), port, &code);
    // A zero handle from create, or a zero port from start, means failure; code holds the reason
    // and is printed.
    if (!h) {
        std::printf("error %d\n", code);
        return 1;
    }
    std::int32_t local = BRTailcatStart(h, &code);
    if (!local) {
        std::printf("error %d\n", code);
        return 1;
    }
    std::printf("port %d\nready\n", local);
    std::fflush(stdout);
    waitForStdinEnd();
    // The bridge is closed only after standard input ends, so the loopback port stays open until
    // then.
    BRTailcatClose(h);
    return 0;
}

int runIdentity(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--address")
        usage("identity --address TC");
    auto address = parseTunnelAddress(args[1]);
    if (!address)
        usage("bad address");
    // Prints a new private key and its public key in base64. It then prints one client address per
    // prefix of the given tunnel address, and the server key in base64.
    Key priv = generatePrivateKey(), pub = publicKeyOf(priv);
    std::printf("private %s\npublic-base64 %s\n", printPrivateKey(priv).c_str(), wgBase64(pub).c_str());
    for (const auto& p : address->clientPrefixes)
        std::printf("client-address %s\n", deriveClientAddress(p, pub).text().c_str());
    std::printf("server-base64 %s\n", wgBase64(address->serverNode).c_str());
    return 0;
}

int runAddress(const std::vector<std::string>& args) {
    TunnelAddress address;
    // The disco key is random; the address lists no endpoints unless some are given.
    address.serverDisco = publicKeyOf(generatePrivateKey());
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const auto& a = args[i];
        if (a == "--server-public") {
            auto k = keyFromHex(args[i + 1]);
            if (!k)
                usage("bad --server-public");
            address.serverNode = *k;
        } else if (a == "--endpoint") {
            auto ep = parseEndpoint(args[i + 1]);
            if (!ep)
                usage("bad --endpoint");
            address.endpoints.push_back(*ep);
        } else if (a == "--tunnel-addr") {
            auto ip = IpAddr::parse(args[i + 1]);
            if (!ip)
                usage("bad --tunnel-addr");
            address.serverAddrs.push_back(*ip);
        } else if (a == "--client-prefix") {
            auto p = parsePrefix(args[i + 1]);
            if (!p)
                usage("bad --client-prefix");
            address.clientPrefixes.push_back(*p);
        } else
            usage("unknown option " + a);
    }
    if (address.serverAddrs.empty())
        address.serverAddrs.push_back(*IpAddr::parse("fd7a:7463::1"));
    if (address.clientPrefixes.empty())
        address.clientPrefixes.push_back(*parsePrefix("fd7a:7463:0:1::/64"));
    std::printf("address %s\n", printTunnelAddress(address).c_str());
    return 0;
}

int runTcpSource(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--listen")
        usage("tcp-source --listen IP:PORT");
    auto at = parseEndpoint(args[1]);
    std::uint16_t bound = 0;
    int fd = at ? kernelListen(*at, bound) : -1;
    if (fd < 0)
        usage("cannot listen");
    std::printf("listening %u\nready\n", bound);
    std::fflush(stdout);
    for (;;) {
        // A failed accept is simply retried. Each connection gets a detached thread that sends 'x'
        // until send fails. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, so send returns
        // an error instead. The loop never ends.
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::thread([c] {
            std::vector<std::uint8_t> buf(256 * 1024, 'x');
            while (send(c, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
            }
            close(c);
        }).detach();
    }
}

int runTcpRead(const std::vector<std::string>& args) {
    std::optional<Endpoint> to;
    double seconds = 5;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--to")
            to = parseEndpoint(args[i + 1]);
        else if (args[i] == "--seconds")
            seconds = std::atof(args[i + 1].c_str());
    }
    if (!to)
        usage("tcp-read --to IP:PORT [--seconds N]");
    int fd = kernelConnect(*to);
    if (fd < 0)
        usage("cannot connect");
    std::vector<std::uint8_t> buf(256 * 1024);
    auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    double elapsed = 0;
    // Elapsed time is checked only after each recv, so one blocked read can carry the run past the
    // limit.
    while (elapsed < seconds) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        total += static_cast<std::uint64_t>(n);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    close(fd);
    // Megabits per second: 125,000,000 bytes in 1.000 s gives 1000.0. When no time has passed, 0.0
    // is printed.
    std::printf("bytes %llu seconds %.3f mbit %.1f\n", static_cast<unsigned long long>(total), elapsed,
                elapsed > 0 ? total * 8 / elapsed / 1e6 : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        usage("node | relay | connect | identity | address | tcp-source | tcp-read");
    std::string cmd = argv[1];
    // Everything after the command word goes to that command's parser.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "node")
        return runNode(args);
    if (cmd == "relay")
        return runRelay(args);
    if (cmd == "connect")
        return runConnect(args);
    if (cmd == "identity")
        return runIdentity(args);
    if (cmd == "address")
        return runAddress(args);
    if (cmd == "tcp-source")
        return runTcpSource(args);
    if (cmd == "tcp-read")
        return runTcpRead(args);
    usage("unknown command " + cmd);
}
