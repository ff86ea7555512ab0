#pragma once

// wireguard-go in a network namespace made by the test, joined to the host by a veth pair, with
// one Python server behind it; the tunnel address and client identities for the bridge to use.
#include "tailcatbridge.h"
#include "tailnet/address.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline bool ok(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string base64(const std::uint8_t* d, std::size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t(d[i]) << 16 | (i + 1 < n ? std::uint32_t(d[i + 1]) << 8 : 0) |
                          (i + 2 < n ? d[i + 2] : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < n ? a[(v >> 6) & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
    }
    return out;
}

// A child process killed by pid when the test ends.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        pid = fork();
        if (pid == 0) {
            setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                usleep(20000);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid = -1;
};

// What one test puts in the namespace. Each test has its own names and network, so two of these
// tests can run at once.
struct WireGuardGoPlan {
    std::string nsPrefix, devPrefix, vethPrefix; // each followed by the test's pid
    std::string net;                             // "10.a.b": the veth pair's /30 is net.(pid % 250).0
    std::vector<std::string> tools;              // commands the test needs on the machine
    const char* script;                          // the Python server, run in the namespace
    std::vector<std::string> scriptArgs;
    std::int32_t port;  // where the server listens behind the tunnel
    std::string server; // what the server is, for the message when it does not start
};

struct Identity {
    std::string privateText;
    tailnet::Key publicKey;
    std::string address;
};

class WireGuardGoPeer : public testing::Test {
protected:
    explicit WireGuardGoPeer(WireGuardGoPlan plan) : plan(std::move(plan)) {}

    void SetUp() override {
        using namespace std::chrono_literals;
        using Clock = std::chrono::steady_clock;
        std::string missing;
        struct stat st;
        if (stat("/dev/net/tun", &st) != 0)
            missing = "/dev/net/tun";
        else if (geteuid() != 0)
            missing = "root (network namespaces)";
        else if (!std::all_of(plan.tools.begin(), plan.tools.end(),
                              [](const std::string& t) { return ok("command -v " + t); }))
            for (std::size_t j = 0; j < plan.tools.size(); ++j)
                missing += (j == 0 ? "" : j + 1 == plan.tools.size() ? " or " : ", ") + plan.tools[j];
        if (!missing.empty()) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "needs " << missing;
            GTEST_SKIP() << "needs " << missing;
        }
        const std::string tag = std::to_string(getpid());
        ns = plan.nsPrefix + tag;
        // wireguard-go keeps its control sockets in one directory for all namespaces.
        dev = plan.devPrefix + tag;
        vethHost = plan.vethPrefix + tag + "a";
        vethNas = plan.vethPrefix + tag + "b";
        const std::string net = plan.net + "." + std::to_string(getpid() % 250) + ".";
        const std::string hostIp = net + "1";
        nasIp = net + "2";
        ASSERT_TRUE(ok("ip netns add " + ns));
        ASSERT_TRUE(ok("ip link add " + vethHost + " type veth peer name " + vethNas));
        ASSERT_TRUE(ok("ip link set " + vethNas + " netns " + ns));
        ASSERT_TRUE(
            ok("ip addr add " + hostIp + "/30 dev " + vethHost + " && ip link set " + vethHost + " up"));
        ASSERT_TRUE(ok(inNs("ip addr add " + nasIp + "/30 dev " + vethNas) + " && " +
                       inNs("ip link set " + vethNas + " up") + " && " + inNs("ip link set lo up")));
        wg = std::make_unique<Child>(
            std::vector<std::string>{"ip", "netns", "exec", ns, "wireguard-go", "-f", dev});
        // Bounded by time, not by tries: a loaded machine starts a process slowly.
        const auto startedBy = Clock::now() + 45s;
        while (!ok(inNs("ip link show " + dev)) && Clock::now() < startedBy)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(ok(inNs("ip link show " + dev))) << "wireguard-go did not make its device";
        serverKey = tailnet::generatePrivateKey();
        keyFile = "/tmp/" + ns + ".key";
        std::ofstream(keyFile) << base64(serverKey.data(), 32) << "\n";
        chmod(keyFile.c_str(), 0600);
        ASSERT_TRUE(ok(inNs("wg set " + dev + " private-key " + keyFile + " listen-port 51820")));
        ASSERT_TRUE(ok(inNs("ip -6 addr add fd7a:7463::1/64 dev " + dev) + " && " +
                       inNs("ip link set " + dev + " up") + " && " +
                       inNs("ip -6 route add fd7a:7463:0:1::/64 dev " + dev)));
        scriptFile = "/tmp/" + ns + ".py";
        std::ofstream(scriptFile) << plan.script;
        std::vector<std::string> serverArgs{"ip", "netns", "exec", ns, "python3", scriptFile};
        serverArgs.insert(serverArgs.end(), plan.scriptArgs.begin(), plan.scriptArgs.end());
        server = std::make_unique<Child>(serverArgs);
        const std::string listening = inNs("ss -ltn") + " | grep -q ':" + std::to_string(plan.port) + "'";
        const auto listeningBy = Clock::now() + 45s;
        while (!ok(listening) && Clock::now() < listeningBy)
            std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(ok(listening)) << plan.server << " did not start";

        tailnet::TunnelAddress a;
        a.serverNode = tailnet::publicKeyOf(serverKey);
        a.serverDisco = tailnet::publicKeyOf(tailnet::generatePrivateKey());
        a.serverAddrs = {*tailnet::IpAddr::parse("fd7a:7463::1")};
        a.clientPrefixes = {{*tailnet::IpAddr::parse("fd7a:7463:0:1::"), 64}};
        a.endpoints = {{*tailnet::IpAddr::parse(nasIp), 51820}};
        address = tailnet::printTunnelAddress(a);
        prefix = a.clientPrefixes.front();
    }

    void TearDown() override {
        server.reset();
        wg.reset();
        if (!ns.empty()) {
            ok("ip netns del " + ns);
            ok("ip link del " + vethHost);
            std::remove(keyFile.c_str());
            std::remove(scriptFile.c_str());
        }
    }

    std::string inNs(const std::string& cmd) const { return "ip netns exec " + ns + " " + cmd; }

    // A client identity the way the driver makes one, configured on the server out of band.
    Identity addClient() {
        Identity id;
        char* priv = BRTailcatNewPrivateKey();
        char* pub = BRTailcatPublicKey(priv);
        id.privateText = priv;
        id.publicKey = *tailnet::parseNodeKey(pub);
        BRTailcatFree(priv);
        BRTailcatFree(pub);
        id.address = tailnet::deriveClientAddress(prefix, id.publicKey).text();
        EXPECT_TRUE(ok(inNs("wg set " + dev + " peer " + base64(id.publicKey.data(), 32) + " allowed-ips " +
                            id.address + "/128")));
        return id;
    }

    // The bridge's loopback port for the server, through the tunnel as `id`.
    std::uint64_t open(const Identity& id, std::int32_t& port) {
        std::int32_t code = -1;
        std::uint64_t h = BRTailcatCreateWithPort(address.c_str(), id.privateText.c_str(), plan.port, &code);
        EXPECT_EQ(code, 0);
        port = BRTailcatStart(h, &code);
        EXPECT_EQ(code, 0);
        return h;
    }

    const WireGuardGoPlan plan;
    std::string ns, dev, vethHost, vethNas, nasIp, keyFile, scriptFile, address;
    tailnet::Key serverKey{};
    tailnet::Prefix prefix;
    std::unique_ptr<Child> wg, server;
};
