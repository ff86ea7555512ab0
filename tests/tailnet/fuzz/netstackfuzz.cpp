// Inner packets from the tunnel's server side, sealed by its device and opened by the client's,
// into the stack while a connection is live: TCP segments are built on that connection's ports
// and sequence numbers, so that they reach the stack's TCP and not only its IP and option parsing.
// A failed assertion of the stack counts as a finding, though the program would go on.
#include "sealedstack.h"

#include "tailnet/netstack.h"

#include <algorithm>
#include <cstdlib>

namespace {

using sealed::Bytes;

// Reads the input front to back; past its end every read gives zeros.
struct Input {
    const std::uint8_t* data;
    std::size_t left;
    std::uint8_t byte() {
        if (!left)
            return 0;
        --left;
        return *data++;
    }
    std::uint32_t be32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    Bytes take(std::size_t n) {
        n = std::min(n, left);
        Bytes out(data, data + n);
        data += n;
        left -= n;
        return out;
    }
};

// A segment on the live connection: sequence and acknowledgement numbers near the ones the client
// expects, or half the number space away, or anywhere.
Bytes tcpSegment(sealed::Stack& s, Input& body) {
    const auto f = s.flow();
    auto near = [&](std::uint32_t base) {
        const std::uint8_t mode = body.byte();
        const auto small =
            static_cast<std::uint32_t>(static_cast<std::int16_t>(body.byte() << 8 | body.byte()));
        switch (mode % 4) {
        case 0:
            return base + small;
        case 1:
            return base + 0x8000'0000u + small;
        case 2:
            return body.be32();
        default:
            return base;
        }
    };
    const std::uint32_t seq = near(f.serverNext), ack = near(f.clientNext);
    const std::uint8_t flags = body.byte();
    Bytes options = body.take(std::min<std::size_t>(body.byte() % 41, 40));
    options.resize((options.size() + 3) / 4 * 4, 0);
    return s.serverSegment(seq, ack, flags, options, body.take(body.left));
}

Bytes v6Packet(sealed::Stack& s, Input& body) {
    const std::uint8_t next = body.byte();
    Bytes rest = body.take(body.left);
    Bytes p = twin::ipPacket(s.link.bAddr, s.link.aAddr, rest.size(), 0);
    p[6] = next;
    std::copy(rest.begin(), rest.end(), p.begin() + 40);
    return p;
}

Bytes v4Packet(sealed::Stack& s, Input& body) {
    const std::size_t header = 20 + std::size_t(body.byte() % 11) * 4;
    const std::uint8_t protocol = body.byte(), fragment = body.byte();
    Bytes rest = body.take(body.left);
    Bytes p = twin::ipv4Packet(s.link.bAddr4, s.link.aAddr4, header - 20 + rest.size(), 0);
    p[0] = static_cast<std::uint8_t>(0x40 | header / 4);
    p[6] = fragment;
    p[9] = protocol;
    std::copy(rest.begin(), rest.end(), p.begin() + static_cast<std::ptrdiff_t>(header));
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The stack's own thread outlives static destructors: the last one is never freed.
    static sealed::Stack* s = nullptr;
    // Bytes the server wrote since the connection was made, which the client never reads.
    static std::size_t written = 0;
    // A fresh pair of interfaces once the connection ends, or before unread data could fill its
    // window: taking the old ones away aborts whatever they still hold, which would otherwise
    // retransmit into every later run.
    if (!s || s->ending() || written > 64 * 1024) {
        delete s;
        s = new sealed::Stack;
        if (!s->connect())
            std::abort();
        written = 0;
    }
    // The input is a list of records: a kind, a length, and that many bytes.
    Input in{data, size};
    for (int records = 0; in.left > 0 && records < 16; ++records) {
        const std::uint8_t kind = in.byte();
        Bytes bytes = in.take(in.byte());
        Input body{bytes.data(), bytes.size()};
        switch (kind % 4) {
        case 0:
            s->fromServerSide(tcpSegment(*s, body));
            break;
        case 1:
            s->fromServerSide(v6Packet(*s, body));
            break;
        case 2:
            s->fromServerSide(v4Packet(*s, body));
            break;
        default:
            // Data on the live connection, so that segments meet a queue and a window in use.
            if (!s->ending() && s->serverConn->writeAll(bytes.data(), bytes.size()))
                written += bytes.size();
            break;
        }
        s->pumpUntilQuiet(16);
    }
    if (tailnet::Netstack::failedAssertions() != 0)
        __builtin_trap();
    return 0;
}
