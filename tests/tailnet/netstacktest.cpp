#include "tailnet/netstack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tailnet;
using namespace std::chrono_literals;

namespace {

IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

struct ByBytes {
    bool operator()(const IpAddr& a, const IpAddr& b) const { return a.bytes < b.bytes; }
};

class Wire;

// Takes an interface off the wire before it is freed, so that no packet still on its way reaches it.
struct Unplug {
    Wire* wire;
    void operator()(Interface* iface) const;
};
using Plugged = std::unique_ptr<Interface, Unplug>;

// Interfaces of the one stack joined by a wire: packets go to whichever interface currently holds
// their destination, delivered in batches from a thread of the wire's own.
class Wire {
public:
    Wire() : pump([this] { run(); }) {}
    ~Wire() {
        {
            std::lock_guard g(queueMutex);
            stopping = true;
        }
        queued.notify_all();
        pump.join();
    }

    Plugged add(const IpAddr& addr) { return add(std::vector<IpAddr>{addr}); }
    Plugged add(const std::vector<IpAddr>& addrs) {
        Plugged iface(
            new Interface(addrs, 1280, [this](const std::uint8_t* p, std::size_t n) { send(p, n); }),
            Unplug{this});
        std::lock_guard g(deliveryMutex);
        for (const auto& addr : addrs)
            route[addr] = iface.get();
        return iface;
    }
    void routeTo(const IpAddr& addr, Interface* iface) {
        std::lock_guard g(deliveryMutex);
        route[addr] = iface;
    }
    // No batch is being delivered once it returns, as delivery holds the same lock.
    void unplug(const Interface* iface) {
        std::lock_guard g(deliveryMutex);
        std::erase_if(route, [&](const auto& entry) { return entry.second == iface; });
    }
    // Sees every packet as it leaves an interface; a packet it returns false for is lost.
    // It may also change the packet.
    void setFilter(std::function<bool(std::vector<std::uint8_t>&)> f) {
        std::lock_guard g(queueMutex);
        filter = std::move(f);
    }

private:
    void send(const std::uint8_t* p, std::size_t n) { // under the core lock
        if (n < 40 || (p[0] >> 4) != 6)
            return;
        std::lock_guard g(queueMutex);
        std::vector<std::uint8_t> packet(p, p + n);
        if (filter && !filter(packet))
            return;
        packets.push_back(std::move(packet));
        queued.notify_one();
    }
    void run() {
        for (;;) {
            std::deque<std::vector<std::uint8_t>> batch;
            {
                std::unique_lock g(queueMutex);
                queued.wait(g, [&] { return stopping || !packets.empty(); });
                if (stopping)
                    return;
                batch.swap(packets);
            }
            std::lock_guard g(deliveryMutex);
            std::map<Interface*, std::vector<std::vector<std::uint8_t>>> byInterface;
            for (auto& packet : batch) {
                IpAddr dst;
                dst.family = 6;
                std::memcpy(dst.bytes.data(), packet.data() + 24, 16);
                if (auto it = route.find(dst); it != route.end())
                    byInterface[it->second].push_back(std::move(packet));
            }
            for (auto& [iface, list] : byInterface)
                iface->input(list);
        }
    }

    std::mutex queueMutex, deliveryMutex;
    std::condition_variable queued;
    std::deque<std::vector<std::uint8_t>> packets;
    bool stopping = false;
    std::function<bool(std::vector<std::uint8_t>&)> filter;
    std::map<IpAddr, Interface*, ByBytes> route;
    std::thread pump;
};

void Unplug::operator()(Interface* iface) const {
    wire->unplug(iface);
    delete iface; // what it sends as it goes still leaves through the wire
}

struct Accepted {
    std::mutex mutex;
    std::condition_variable arrived;
    std::unique_ptr<TcpConn> conn;

    std::unique_ptr<TcpConn> wait() {
        std::unique_lock g(mutex);
        arrived.wait_for(g, 10s, [&] { return conn != nullptr; });
        return std::move(conn);
    }
};

class Netstack : public ::testing::Test {
protected:
    const IpAddr clientAddr = ip("fd00::a"), serverAddr = ip("fd00::b");
    static constexpr std::uint16_t kPort = 8080;
    Wire wire;
    Plugged server = wire.add(serverAddr);
    Accepted accepted;

    void SetUp() override {
        ASSERT_TRUE(server->listen(kPort, [this](std::unique_ptr<TcpConn> c) {
            std::lock_guard g(accepted.mutex);
            accepted.conn = std::move(c);
            accepted.arrived.notify_all();
        }));
    }

    std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> connect(Interface& from) {
        CancelToken root;
        CancelToken token = root.child(10s);
        std::string error;
        auto out = from.dial(serverAddr, kPort, token, error);
        EXPECT_TRUE(out) << error;
        return {std::move(out), accepted.wait()};
    }
};

bool readExactly(TcpConn& conn, std::uint8_t* data, std::size_t size, std::size_t chunk) {
    for (std::size_t got = 0; got < size;) {
        ssize_t n = conn.read(data + got, std::min(chunk, size - got));
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A client replaced by one with the same identity has the same address; the old one going must
// leave the new one's connections standing.
TEST_F(Netstack, RemovingAnInterfaceSparesAnotherWithTheSameAddress) {
    auto before = wire.add(clientAddr);
    auto [oldConn, oldPeer] = connect(*before);
    ASSERT_TRUE(oldConn && oldPeer);

    auto after = wire.add(clientAddr);
    auto [conn, peer] = connect(*after);
    ASSERT_TRUE(conn && peer);
    oldConn->close();
    before.reset();
    wire.routeTo(clientAddr, after.get());

    const std::uint8_t hello[] = "still here";
    ASSERT_TRUE(peer->writeAll(hello, sizeof hello));
    std::uint8_t got[sizeof hello] = {};
    ASSERT_TRUE(readExactly(*conn, got, sizeof got, sizeof got));
    EXPECT_EQ(0, std::memcmp(got, hello, sizeof hello));
}

// An interface with addresses of both families dials from the one of the server's family,
// whichever comes first.
class NetstackFamilies : public Netstack, public ::testing::WithParamInterface<bool> {};

TEST_P(NetstackFamilies, DialBindsTheOwnAddressOfTheServersFamily) {
    const IpAddr own4 = ip("10.7.0.1");
    auto client =
        wire.add(GetParam() ? std::vector<IpAddr>{own4, clientAddr} : std::vector<IpAddr>{clientAddr, own4});
    IpAddr source;
    wire.setFilter([&](std::vector<std::uint8_t>& p) {
        if (std::equal(serverAddr.bytes.begin(), serverAddr.bytes.end(), p.begin() + 24))
            std::copy(p.begin() + 8, p.begin() + 24, source.bytes.begin());
        return true;
    });
    auto [conn, peer] = connect(*client);
    wire.setFilter(nullptr);
    ASSERT_TRUE(conn && peer);
    source.family = 6;
    EXPECT_EQ(source, clientAddr);
    const std::uint8_t hello[] = "both ways";
    ASSERT_TRUE(conn->writeAll(hello, sizeof hello));
    std::uint8_t got[sizeof hello] = {};
    ASSERT_TRUE(readExactly(*peer, got, sizeof got, sizeof got));
    EXPECT_EQ(0, std::memcmp(got, hello, sizeof hello));
}

INSTANTIATE_TEST_SUITE_P(Cases, NetstackFamilies, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ipv4First" : "ipv6First"; });

struct Segment {
    std::uint32_t ack;
    std::size_t payload;
};

Segment segmentOf(const std::vector<std::uint8_t>& p) {
    std::size_t tcpLen = std::size_t(p[4]) << 8 | p[5];
    std::uint32_t ack =
        std::uint32_t(p[48]) << 24 | std::uint32_t(p[49]) << 16 | std::uint32_t(p[50]) << 8 | p[51];
    return {ack, tcpLen - std::size_t(p[52] >> 4) * 4};
}

// A lost segment makes the receiver repeat its acknowledgement for every segment after it; those
// repeats must all leave, however the stack batches what it sends, or the sender cannot tell.
TEST_F(Netstack, LostSegmentIsAnsweredWithDuplicateAcks) {
    auto client = wire.add(clientAddr);
    auto [conn, peer] = connect(*client);
    ASSERT_TRUE(conn && peer);
    std::mutex m;
    int dataSegments = 0, longestRepeat = 0, repeat = 0;
    std::uint32_t lastAck = 0;
    wire.setFilter([&](const std::vector<std::uint8_t>& p) {
        if (p[6] != 6)
            return true;
        std::lock_guard g(m);
        Segment s = segmentOf(p);
        bool fromServer = std::equal(serverAddr.bytes.begin(), serverAddr.bytes.end(), p.begin() + 8);
        if (fromServer)
            return s.payload == 0 || ++dataSegments != 50;
        if (s.payload == 0) {
            repeat = s.ack == lastAck ? repeat + 1 : 0;
            longestRepeat = std::max(longestRepeat, repeat);
            lastAck = s.ack;
        }
        return true;
    });
    std::vector<std::uint8_t> sent(1024 * 1024, 0x5a);
    std::thread writer([&, p = peer.get()] { EXPECT_TRUE(p->writeAll(sent.data(), sent.size())); });
    std::vector<std::uint8_t> got(sent.size());
    EXPECT_TRUE(readExactly(*conn, got.data(), got.size(), 65536));
    writer.join();
    EXPECT_TRUE(got == sent);
    wire.setFilter(nullptr); // it refers to this scope; closing the connections still sends
    EXPECT_GE(longestRepeat, 3);
}

std::uint32_t seqOf(const std::vector<std::uint8_t>& p) {
    return std::uint32_t(p[44]) << 24 | std::uint32_t(p[45]) << 16 | std::uint32_t(p[46]) << 8 | p[47];
}

// Takes the offer of selective acknowledgements out of a SYN, as a peer without them would send it.
void stripSackPermitted(std::vector<std::uint8_t>& p) {
    if (!(p[53] & 0x02))
        return;
    const std::size_t end = 40 + std::size_t(p[52] >> 4) * 4;
    for (std::size_t i = 60; i < end && p[i] != 0;) {
        if (p[i] == 1) {
            ++i;
            continue;
        }
        const std::size_t length = i + 1 < end ? p[i + 1] : 0;
        if (length < 2)
            return;
        if (p[i] == 4)
            std::fill_n(p.begin() + std::ptrdiff_t(i), length, std::uint8_t(1));
        i += length;
    }
}

bool later(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

// A TCP segment from `from` to `to` over IPv6, its checksum filled in.
std::vector<std::uint8_t> tcpSegment(const IpAddr& from, std::uint16_t fromPort, const IpAddr& to,
                                     std::uint16_t toPort, std::uint32_t seq, std::uint32_t ack,
                                     std::uint8_t flags, std::uint16_t window, std::size_t payload) {
    std::vector<std::uint8_t> p(60 + payload, 0x42);
    const std::size_t tcpLength = 20 + payload;
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<std::uint8_t>(tcpLength >> 8);
    p[5] = static_cast<std::uint8_t>(tcpLength);
    p[6] = 6;
    p[7] = 64;
    std::copy(from.bytes.begin(), from.bytes.end(), p.begin() + 8);
    std::copy(to.bytes.begin(), to.bytes.end(), p.begin() + 24);
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        p[at] = static_cast<std::uint8_t>(v >> 8);
        p[at + 1] = static_cast<std::uint8_t>(v);
    };
    put16(40, fromPort);
    put16(42, toPort);
    put16(44, seq >> 16);
    put16(46, seq);
    put16(48, ack >> 16);
    put16(50, ack);
    p[52] = 5 << 4;
    p[53] = flags;
    put16(54, window);
    put16(56, 0);
    put16(58, 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 8; i < 40; i += 2)
        sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    sum += static_cast<std::uint32_t>(tcpLength) + 6;
    for (std::size_t i = 40; i < p.size(); i += 2)
        sum += std::uint32_t(p[i]) << 8 | (i + 1 < p.size() ? p[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(56, ~sum & 0xffff);
    return p;
}

// A FIN held back by the peer's closed window leaves in the batch that opens the window, even
// when a later acknowledgement of the same batch acknowledges more: a FIN is never an ACK to
// drop as superseded. The test plays the server's part of that batch itself.
TEST_F(Netstack, AFinLeavesEvenWhenALaterAckOfItsBatchSupersedesIt) {
    auto client = wire.add(clientAddr);
    std::mutex m;
    bool cut = false, inBatch = false;
    std::uint32_t dataStart = 0, dataEnd = 0, clientAck = 0;
    std::uint16_t clientPort = 0;
    int finsBefore = 0, finsInBatch = 0;
    wire.setFilter([&](std::vector<std::uint8_t>& p) {
        if (p[6] != 6)
            return true;
        std::lock_guard g(m);
        const bool fromServer = std::equal(serverAddr.bytes.begin(), serverAddr.bytes.end(), p.begin() + 8);
        if (fromServer)
            return !cut; // while cut, the client hears only what the test hands it
        const Segment s = segmentOf(p);
        clientPort = static_cast<std::uint16_t>(p[40] << 8 | p[41]);
        clientAck = s.ack;
        if (cut && s.payload > 0) {
            if (dataEnd == dataStart)
                dataStart = dataEnd = seqOf(p);
            if (later(seqOf(p) + static_cast<std::uint32_t>(s.payload), dataEnd))
                dataEnd = seqOf(p) + static_cast<std::uint32_t>(s.payload);
        }
        if (p[53] & 0x01)
            ++(inBatch ? finsInBatch : finsBefore);
        return true;
    });
    struct FilterOff {
        Wire& wire;
        ~FilterOff() { wire.setFilter(nullptr); } // it refers to this scope
    } filterOff{wire};

    auto [conn, peer] = connect(*client);
    ASSERT_TRUE(conn && peer);
    {
        std::lock_guard g(m);
        cut = true;
    }
    std::vector<std::uint8_t> sent(2000, 7);
    ASSERT_TRUE(conn->writeAll(sent.data(), sent.size()));
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard g(m);
            if (dataEnd - dataStart == sent.size())
                break;
        }
        std::this_thread::sleep_for(2ms);
    }
    std::uint32_t start, ack;
    std::uint16_t port;
    {
        std::lock_guard g(m);
        ASSERT_EQ(dataEnd - dataStart, sent.size());
        start = dataStart;
        ack = clientAck;
        port = clientPort;
    }
    // Part of the data acknowledged, the window closed: the FIN must wait.
    std::vector<std::vector<std::uint8_t>> closing{
        tcpSegment(serverAddr, kPort, clientAddr, port, ack, start + 1000, 0x10, 0, 0)};
    client->input(closing);
    conn->shutdownWrite();
    {
        std::lock_guard g(m);
        ASSERT_EQ(finsBefore, 0) << "the FIN left into a closed window";
        inBatch = true;
    }
    // All acknowledged and the window open, then two data segments, the second acknowledged at once.
    std::vector<std::vector<std::uint8_t>> batch{
        tcpSegment(serverAddr, kPort, clientAddr, port, ack, start + 2000, 0x10, 65535, 0),
        tcpSegment(serverAddr, kPort, clientAddr, port, ack, start + 2000, 0x18, 65535, 10),
        tcpSegment(serverAddr, kPort, clientAddr, port, ack + 10, start + 2000, 0x18, 65535, 10)};
    client->input(batch);
    std::lock_guard g(m);
    inBatch = false;
    EXPECT_EQ(finsInBatch, 1);
    EXPECT_TRUE(later(clientAck, ack)) << "nothing acknowledged the batch's data";
}

// Data held back by the peer's closed window leaves whole in the batch that opens the window,
// though a later acknowledgement of the same batch acknowledges more: only pure ACKs are dropped
// as superseded. The test plays the server's part of that batch itself.
TEST_F(Netstack, HeldDataLeavesWholeEvenWhenALaterAckOfItsBatchSupersedesIt) {
    auto client = wire.add(clientAddr);
    std::mutex m;
    bool cut = false;
    std::uint32_t clientSeq = 0, clientAck = 0;
    std::uint16_t clientPort = 0;
    std::size_t dataSent = 0;
    wire.setFilter([&](std::vector<std::uint8_t>& p) {
        if (p[6] != 6)
            return true;
        std::lock_guard g(m);
        const bool fromServer = std::equal(serverAddr.bytes.begin(), serverAddr.bytes.end(), p.begin() + 8);
        if (fromServer)
            return !cut;
        const Segment s = segmentOf(p);
        clientPort = static_cast<std::uint16_t>(p[40] << 8 | p[41]);
        clientAck = s.ack;
        clientSeq = seqOf(p);
        if (cut)
            dataSent += s.payload;
        return true;
    });
    struct FilterOff {
        Wire& wire;
        ~FilterOff() { wire.setFilter(nullptr); } // it refers to this scope
    } filterOff{wire};

    auto [conn, peer] = connect(*client);
    ASSERT_TRUE(conn && peer);
    std::uint32_t seq, ack;
    std::uint16_t port;
    {
        std::lock_guard g(m);
        cut = true;
        seq = clientSeq;
        ack = clientAck;
        port = clientPort;
    }
    std::vector<std::vector<std::uint8_t>> closing{
        tcpSegment(serverAddr, kPort, clientAddr, port, ack, seq, 0x10, 0, 0)};
    client->input(closing);
    std::vector<std::uint8_t> sent(3000, 9); // more than two segments
    ASSERT_TRUE(conn->writeAll(sent.data(), sent.size()));
    {
        std::lock_guard g(m);
        ASSERT_EQ(dataSent, 0u) << "data left into a closed window";
    }
    std::vector<std::vector<std::uint8_t>> batch{
        tcpSegment(serverAddr, kPort, clientAddr, port, ack, seq, 0x10, 65535, 0),
        tcpSegment(serverAddr, kPort, clientAddr, port, ack, seq, 0x18, 65535, 10),
        tcpSegment(serverAddr, kPort, clientAddr, port, ack + 10, seq, 0x18, 65535, 10)};
    client->input(batch);
    std::lock_guard g(m);
    EXPECT_EQ(dataSent, sent.size());
    EXPECT_TRUE(later(clientAck, ack)) << "nothing acknowledged the batch's data";
}

class NetstackLoss : public Netstack, public ::testing::WithParamInterface<bool> {};

// A run of segments behind a lost one, arriving in one batch, is answered with one repeated
// acknowledgement per segment, with selective acknowledgements or without (then the repeats are
// plain ACKs, exactly alike); the sender needs three of them to resend at once.
TEST_P(NetstackLoss, EverySegmentBehindALossInOneBatchIsAcknowledged) {
    const bool sack = GetParam();
    auto client = wire.add(clientAddr);
    std::mutex m;
    std::condition_variable changed;
    enum class Phase { warmUp, lose, hold, flow } phase = Phase::warmUp;
    bool sawData = false;
    std::uint32_t serverEnd = 0, clientAck = 0, lostSeq = 0;
    std::vector<std::vector<std::uint8_t>> held;
    std::thread::id batchThread;
    std::size_t repeatsInBatch = 0;
    wire.setFilter([&](std::vector<std::uint8_t>& p) {
        if (p[6] != 6)
            return true;
        if (!sack)
            stripSackPermitted(p);
        std::lock_guard g(m);
        const Segment s = segmentOf(p);
        const bool fromServer = std::equal(serverAddr.bytes.begin(), serverAddr.bytes.end(), p.begin() + 8);
        if (fromServer && s.payload > 0) {
            const std::uint32_t end = seqOf(p) + static_cast<std::uint32_t>(s.payload);
            switch (phase) {
            case Phase::warmUp:
                if (!sawData || later(end, serverEnd))
                    serverEnd = end;
                sawData = true;
                return true;
            case Phase::lose:
                lostSeq = seqOf(p);
                phase = Phase::hold;
                return false;
            case Phase::hold:
                held.push_back(p);
                changed.notify_all();
                return false;
            case Phase::flow:
                return true;
            }
        }
        if (!fromServer && s.payload == 0 && (p[53] & 0x10)) {
            clientAck = s.ack;
            if (std::this_thread::get_id() == batchThread && s.ack == lostSeq)
                ++repeatsInBatch;
            changed.notify_all();
        }
        return true;
    });
    struct FilterOff {
        Wire& wire;
        ~FilterOff() { wire.setFilter(nullptr); } // it refers to this scope
    } filterOff{wire};

    auto [conn, peer] = connect(*client);
    ASSERT_TRUE(conn && peer);
    // Enough data first for the sender's window to hold a long run of segments.
    auto transfer = [&, c = conn.get(), p = peer.get()](std::size_t size, std::uint8_t fill,
                                                        std::function<void()> whileSending) {
        std::vector<std::uint8_t> sent(size, fill), got(size);
        std::thread writer([&] { EXPECT_TRUE(p->writeAll(sent.data(), sent.size())); });
        whileSending();
        EXPECT_TRUE(readExactly(*c, got.data(), got.size(), 65536));
        writer.join();
        EXPECT_TRUE(got == sent);
    };
    transfer(256 * 1024, 1, [] {});
    {
        std::unique_lock g(m);
        EXPECT_TRUE(changed.wait_for(g, 10s, [&] { return sawData && clientAck == serverEnd; }));
        phase = Phase::lose;
    }
    std::size_t batchSize = 0;
    transfer(256 * 1024, 2, [&] {
        std::vector<std::vector<std::uint8_t>> batch, rest;
        {
            std::unique_lock g(m);
            EXPECT_TRUE(changed.wait_for(g, 10s, [&] { return held.size() >= 8; }));
            // A resend of the lost segment, should one have come meanwhile, would fill the gap.
            for (auto& p : held)
                (seqOf(p) == lostSeq ? rest : batch).push_back(std::move(p));
            held.clear();
            batchThread = std::this_thread::get_id();
        }
        batchSize = batch.size();
        client->input(batch);
        {
            std::lock_guard g(m);
            batchThread = {};
            phase = Phase::flow;
            std::move(held.begin(), held.end(), std::back_inserter(rest));
        }
        client->input(rest);
    });
    EXPECT_GE(batchSize, 8u);
    EXPECT_EQ(repeatsInBatch, batchSize);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetstackLoss, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "withSack" : "withoutSack"; });

class NetstackReads : public Netstack, public ::testing::WithParamInterface<std::size_t> {};

// Several MiB, more than one window, read in pieces of every size: each byte arrives once, in order.
TEST_P(NetstackReads, BulkDataArrivesWholeAndInOrder) {
    auto client = wire.add(clientAddr);
    auto [conn, peer] = connect(*client);
    ASSERT_TRUE(conn && peer);
    constexpr std::size_t kSize = 6 * 1024 * 1024 + 777;
    std::vector<std::uint8_t> sent(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        sent[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    std::thread writer([&, p = peer.get()] {
        EXPECT_TRUE(p->writeAll(sent.data(), sent.size()));
        p->shutdownWrite();
    });
    std::vector<std::uint8_t> got(kSize);
    EXPECT_TRUE(readExactly(*conn, got.data(), got.size(), GetParam()));
    std::uint8_t extra;
    EXPECT_EQ(conn->read(&extra, 1), 0); // then the end, once
    writer.join();
    EXPECT_TRUE(got == sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetstackReads, ::testing::Values(7, 1000, 1220, 65536, 1 << 20),
                         [](const auto& info) { return "chunk" + std::to_string(info.param); });

} // namespace
