// WireGuard message parser: arbitrary datagrams into a device that has a live session, so that
// transport messages with a known receiver index reach the decryption and inner-packet checks.
#include "tailnet/device.h"

#include <memory>

namespace {

struct Sink : tailnet::wg::DeviceOutput {
    std::vector<std::vector<std::uint8_t>> sent;
    void sendToPeer(tailnet::wg::Peer&, const std::uint8_t* d, std::size_t n, bool) override {
        if (sent.size() < 64)
            sent.emplace_back(d, d + n);
    }
    void sendTo(const tailnet::Path&, const std::uint8_t*, std::size_t) override {}
    void deliver(tailnet::wg::Peer&, const std::uint8_t*, std::size_t) override {}
};

struct Pair {
    tailnet::ManualClock clock;
    Sink a, b;
    tailnet::Key ak = tailnet::generatePrivateKey(), bk = tailnet::generatePrivateKey();
    tailnet::wg::Device devA{ak, clock, a}, devB{bk, clock, b};
    tailnet::Path path;
    Pair() {
        path.kind = tailnet::Path::Kind::Udp;
        auto& pa = devA.addPeer(
            {tailnet::publicKeyOf(bk), std::nullopt, {{*tailnet::IpAddr::parse("fd00::"), 64}}, 0});
        devB.addPeer({tailnet::publicKeyOf(ak), std::nullopt, {{*tailnet::IpAddr::parse("fd00::"), 64}}, 0});
        pa.endpoint = path;
        devA.initiateHandshake(pa);
        for (int round = 0; round < 4; ++round) {
            auto fromA = std::move(a.sent);
            a.sent.clear();
            for (auto& d : fromA)
                devB.receive(d.data(), d.size(), path);
            auto fromB = std::move(b.sent);
            b.sent.clear();
            for (auto& d : fromB)
                devA.receive(d.data(), d.size(), path);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Pair* pair = new Pair;
    pair->devB.receive(data, size, pair->path);
    pair->devA.receive(data, size, pair->path);
    // Keep the index of a real session in front of fuzzed transport bodies.
    if (size >= 16 && data[0] == 4) {
        pair->devB.tick();
    }
    pair->a.sent.clear();
    pair->b.sent.clear();
    return 0;
}
