// The exported C functions without a peer: checks in order, codes, key texts, unknown handles.
#include "tailcatbridge.h"

#include "../tailnet/smallorderkeys.h"
#include "tailnet/address.h"

#include "casenames.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// A key with every byte set to b. filled(1) and filled(2) are the default server node and disco
// keys, so the two differ and neither is zero.
tailnet::Key filled(std::uint8_t b) {
    tailnet::Key k;
    k.fill(b);
    return k;
}

// Prints an address with one server address, one /64 client prefix and one endpoint. With the
// defaults it gives kAddr, the valid text that each create case starts from. A case can pass
// another node or disco key, for example a zero or small-order one, while every other field stays
// valid.
std::string address(tailnet::Key node = filled(1), tailnet::Key disco = filled(2)) {
    tailnet::TunnelAddress a;
    a.serverNode = node;
    a.serverDisco = disco;
    a.serverAddrs = {*tailnet::IpAddr::parse("fd7a:7463::1")};
    a.clientPrefixes = {{*tailnet::IpAddr::parse("fd7a:7463:0:1::"), 64}};
    a.endpoints = {{*tailnet::IpAddr::parse("127.0.0.1"), 9}};
    return tailnet::printTunnelAddress(a);
}

// Copies the bridge's C string into a std::string and hands the original straight back to
// BRTailcatFree.
std::string privateKey() {
    char* k = BRTailcatNewPrivateKey();
    std::string s(k);
    BRTailcatFree(k);
    return s;
}

// One row of the create table. A nullopt address or key is passed as a null pointer. code is what
// BRTailcatCreateWithPort must write into its out parameter.
struct CreateCase {
    const char* name;
    std::optional<std::string> address, key;
    std::int32_t port;
    std::int32_t code;
};

class Create : public testing::TestWithParam<CreateCase> {};

// On success the handle is nonzero and State answers 0 with code 0 and no active connections.
// After Close, State answers 4 with code 3, the same pair an unknown handle gets. On failure the
// handle must be 0.
TEST_P(Create, ChecksInOrderAndRegistersOnlyOnSuccess) {
    const auto& c = GetParam();
    std::int32_t code = -1;
    std::uint64_t h = BRTailcatCreateWithPort(c.address ? c.address->c_str() : nullptr,
                                              c.key ? c.key->c_str() : nullptr, c.port, &code);
    EXPECT_EQ(code, c.code);
    if (c.code == 0) {
        EXPECT_NE(h, 0u);
        std::int32_t err = -1, active = -1;
        EXPECT_EQ(BRTailcatState(h, &err, &active), 0);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(active, 0);
        BRTailcatClose(h);
        EXPECT_EQ(BRTailcatState(h, &err, nullptr), 4);
        EXPECT_EQ(err, 3);
    } else {
        EXPECT_EQ(h, 0u);
    }
    // The code pointer is optional.
    EXPECT_EQ(BRTailcatCreateWithPort(c.address ? c.address->c_str() : nullptr,
                                      c.key ? c.key->c_str() : nullptr, c.port, nullptr) != 0,
              c.code == 0);
}

// Both are built during static initialisation, before any case row below copies them. One private
// key serves the whole file.
const std::string kKey = privateKey();
const std::string kAddr = address();

// The order of the checks follows from these pairs. nullBeatsBadPort gives 1 with port 0, so the
// null check comes first. badPortBeatsBadAddress gives 9 for "x", so the port is checked next.
// badAddressBeatsBadKey gives 1 with the key "nope", so the address comes before the key. Ports 1
// and 65535 pass, while 0, -1 and 65536 give 9. ASCII and Unicode spaces around the address or key
// are trimmed. tooLong is 16385 characters and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Create,
    testing::Values(
        CreateCase{"valid", kAddr, kKey, 1987, 0}, CreateCase{"portOne", kAddr, kKey, 1, 0},
        CreateCase{"portMax", kAddr, kKey, 65535, 0},
        CreateCase{"surroundingSpaceAndBreaks", " \n\t" + kAddr + "\r\n ", "  " + kKey + "\n", 1987, 0},
        CreateCase{"unicodeSpaces", "\u00a0\u2003" + kAddr + "\u3000", kKey, 1987, 0},
        CreateCase{"nullAddress", std::nullopt, kKey, 1987, 1},
        CreateCase{"nullKey", kAddr, std::nullopt, 1987, 1},
        CreateCase{"nullBeatsBadPort", std::nullopt, kKey, 0, 1}, CreateCase{"portZero", kAddr, kKey, 0, 9},
        CreateCase{"portAboveMax", kAddr, kKey, 65536, 9}, CreateCase{"portNegative", kAddr, kKey, -1, 9},
        CreateCase{"badPortBeatsBadAddress", std::string("x"), kKey, 0, 9},
        CreateCase{"fourBytesUnparsable", std::string("tcAA"), kKey, 1987, 1},
        CreateCase{"tooShort", std::string("tcA"), kKey, 1987, 1},
        CreateCase{"tooLong", "tc" + std::string(16383, 'A'), kKey, 1987, 1},
        CreateCase{"upperCasePrefix", "TC" + kAddr.substr(2), kKey, 1987, 1},
        CreateCase{"noPrefix", kAddr.substr(2), kKey, 1987, 1},
        CreateCase{"zeroNodeKey", address(tailnet::Key{}), kKey, 1987, 1},
        CreateCase{"zeroDiscoKey", address(filled(1), tailnet::Key{}), kKey, 1987, 1},
        CreateCase{"badAddressBeatsBadKey", std::string("tcAA"), std::string("nope"), 1987, 1},
        CreateCase{"keyNotText", kAddr, std::string("nope"), 1987, 2},
        CreateCase{"keyWrongPrefix", kAddr, "tcnode:" + kKey.substr(7), 1987, 2},
        CreateCase{"keyAllZero", kAddr, "tcpriv:" + std::string(64, '0'), 1987, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a port argument the same key check applies: "bad" gives handle 0 and code 2.
TEST(Create, DefaultPortVariantChecksTheSameWay) {
    std::int32_t code = -1;
    std::uint64_t h = BRTailcatCreate(kAddr.c_str(), kKey.c_str(), &code);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(code, 0);
    BRTailcatClose(h);
    EXPECT_EQ(BRTailcatCreate(kAddr.c_str(), "bad", &code), 0u);
    EXPECT_EQ(code, 2);
}

// Handle 987654321 is never handed out. Start answers port 0 with code 3. State answers 4 with
// code 3 and leaves active as it was. Start with handle 0 and a null code pointer, and Close of
// handle 0 or an unknown handle, must return without crashing.
TEST(Handles, UnknownHandleAnswersEveryCall) {
    std::int32_t code = -1, active = 77;
    EXPECT_EQ(BRTailcatStart(987654321, &code), 0);
    EXPECT_EQ(code, 3);
    code = -1;
    EXPECT_EQ(BRTailcatState(987654321, &code, &active), 4);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(active, 77); // left untouched
    EXPECT_EQ(BRTailcatStart(0, nullptr), 0);
    BRTailcatClose(0);
    BRTailcatClose(987654321);
}

// Once closed, a handle is forgotten. A second Close does nothing, and Start on the handle answers
// as it would for an unknown handle.
TEST(Handles, ClosingTwiceIsHarmless) {
    std::uint64_t h = BRTailcatCreateWithPort(kAddr.c_str(), kKey.c_str(), 1, nullptr);
    BRTailcatClose(h);
    BRTailcatClose(h);
    std::int32_t code = -1;
    EXPECT_EQ(BRTailcatStart(h, &code), 0);
    EXPECT_EQ(code, 3);
}

// The key is the 7 characters of "tcpriv:" followed by 64 lowercase hex digits. Two calls in a row
// must give different keys.
TEST(Keys, NewPrivateKeyIsPrefixedLowerHexAndFresh) {
    std::string a = privateKey(), b = privateKey();
    EXPECT_EQ(a.size(), 7u + 64u);
    EXPECT_EQ(a.rfind("tcpriv:", 0), 0u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_NE(a, b);
}

struct PublicKeyCase {
    const char* name;
    std::optional<std::string> text;
    bool ok;
};

class PublicKey : public testing::TestWithParam<PublicKeyCase> {};

// Unlike Create, PublicKey does not trim, so " " + kKey is refused. BRTailcatFree takes null (see
// Free.AcceptsNull), so it is called in every case.
TEST_P(PublicKey, AnswersOnlyForAUsablePrivateKey) {
    const auto& c = GetParam();
    char* out = BRTailcatPublicKey(c.text ? c.text->c_str() : nullptr);
    EXPECT_EQ(out != nullptr, c.ok);
    if (out) {
        EXPECT_EQ(std::string(out).rfind("tcnode:", 0), 0u);
        EXPECT_EQ(std::strlen(out), 7u + 64u);
    }
    BRTailcatFree(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, PublicKey,
                         testing::Values(PublicKeyCase{"valid", kKey, true},
                                         PublicKeyCase{"null", std::nullopt, false},
                                         PublicKeyCase{"notTrimmed", " " + kKey, false},
                                         PublicKeyCase{"zero", "tcpriv:" + std::string(64, '0'), false},
                                         PublicKeyCase{"nodeKeyText", "tcnode:" + kKey.substr(7), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The public key of kKey is parsed back into a node key and used as the server node of an address.
// ServerIdentity must read out the same text from that address.
TEST(PublicKey, MatchesTheServerIdentityOfAnAddressNamingIt) {
    char* pub = BRTailcatPublicKey(kKey.c_str());
    auto node = tailnet::parseNodeKey(pub);
    ASSERT_TRUE(node);
    char* id = BRTailcatServerIdentity(address(*node).c_str());
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, pub);
    BRTailcatFree(id);
    BRTailcatFree(pub);
}

struct IdentityCase {
    const char* name;
    std::optional<std::string> text;
    bool ok;
};

class ServerIdentity : public testing::TestWithParam<IdentityCase> {};

// Every accepted case carries filled(1) as its server node, so the answer is always "tcnode:"
// followed by that key's hex.
TEST_P(ServerIdentity, NamesTheServerNodeKey) {
    const auto& c = GetParam();
    char* out = BRTailcatServerIdentity(c.text ? c.text->c_str() : nullptr);
    EXPECT_EQ(out != nullptr, c.ok);
    if (out) {
        EXPECT_EQ(std::string(out), "tcnode:" + tailnet::toHex(filled(1).data(), 32));
    }
    BRTailcatFree(out);
}

// ServerIdentity accepts an address without the "tc" prefix and one with a zero disco key,
// although Create refuses both. untrimmedTooLong pads kAddr with spaces to 16385 characters, so
// the length limit applies before trimming.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerIdentity,
    testing::Values(IdentityCase{"valid", kAddr, true}, IdentityCase{"withoutPrefix", kAddr.substr(2), true},
                    IdentityCase{"trimmed", "\n " + kAddr + " \t", true},
                    IdentityCase{"zeroDiscoIsFine", address(filled(1), tailnet::Key{}), true},
                    IdentityCase{"null", std::nullopt, false},
                    IdentityCase{"zeroNode", address(tailnet::Key{}), false},
                    IdentityCase{"unparsable", std::string("tcAA"), false},
                    IdentityCase{"untrimmedTooLong", kAddr + std::string(16385 - kAddr.size(), ' '), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A server node key of small order can never answer a handshake: the address is refused at once as
// one with an all-zero key is, where it would otherwise wait out the whole warm-up.
class ServerNodeKey : public testing::TestWithParam<smallorder::KeyCase> {};

// Three calls must agree on the same small-order list. Create with a port, Create without one, and
// ServerIdentity all refuse a small-order node key, and Create answers code 1 for it. Every other
// key passes with code 0. Close(0) after a refused create is harmless, as the Handles tests show.
TEST_P(ServerNodeKey, OfSmallOrderIsRefusedAsAnAllZeroOneIs) {
    const auto& c = GetParam();
    const std::string text = address(c.key);
    std::int32_t code = -1;
    std::uint64_t h = BRTailcatCreateWithPort(text.c_str(), kKey.c_str(), 1987, &code);
    EXPECT_EQ(h != 0, !c.smallOrder);
    EXPECT_EQ(code, c.smallOrder ? 1 : 0);
    BRTailcatClose(h);
    h = BRTailcatCreate(text.c_str(), kKey.c_str(), &code);
    EXPECT_EQ(h != 0, !c.smallOrder);
    EXPECT_EQ(code, c.smallOrder ? 1 : 0);
    BRTailcatClose(h);

    char* id = BRTailcatServerIdentity(text.c_str());
    EXPECT_EQ(id != nullptr, !c.smallOrder);
    if (id) {
        EXPECT_EQ(std::string(id), "tcnode:" + tailnet::toHex(c.key.data(), 32));
    }
    BRTailcatFree(id);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerNodeKey, testing::ValuesIn(smallorder::keyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Free, AcceptsNull) {
    BRTailcatFree(nullptr);
}

} // namespace
