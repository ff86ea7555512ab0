/*
 * Tests the tunnel address text: "tc" followed by unpadded base64url of a version byte and a run
 * of type, length and value records. It checks print–parse round trips, the defaults for absent
 * records, and a table of malformed inputs that parseTunnelAddress must refuse. The helpers record
 * and cat assemble raw payloads by hand, so the tests can express inputs the printer never emits:
 * truncations, duplicates, wrong sizes and unknown types. The file also tests the tcpriv:/tcnode:
 * key texts and how deriveClientAddress places a key-chosen address inside a prefix.
 */
#include "tailnet/address.h"

#include "casenames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace tailnet;

namespace {

// Every byte equals fill, so keys built from different fills compare unequal and can stand in each
// key field.
Key keyOf(std::uint8_t fill) {
    Key k;
    k.fill(fill);
    return k;
}

// Sets the server address and client prefix, the two records whose absence noServerAddress and
// noClientPrefix show is refused, plus both keys. Every other field keeps its default.
TunnelAddress minimal() {
    TunnelAddress a;
    a.serverNode = keyOf(1);
    a.serverDisco = keyOf(2);
    a.serverAddrs = {*IpAddr::parse("fd7a:7463::1")};
    a.clientPrefixes = {{*IpAddr::parse("fd7a:7463:0:1::"), 64}};
    return a;
}

// Builds a raw payload after the version byte, for malformed cases.
std::string rawAddress(std::vector<std::uint8_t> payload) {
    // Callers pass the version byte as the payload's first element, as kV1 does.
    return "tc" + base64UrlEncode(payload.data(), payload.size());
}

// Lays out one record as the type byte, a big-endian 16-bit length and the value. For example,
// type 3 with four bytes gives {3, 0, 4, then the four bytes}.
std::vector<std::uint8_t> record(std::uint8_t type, std::vector<std::uint8_t> value) {
    std::vector<std::uint8_t> out;
    out.reserve(value.size() + 3);
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(value.size()));
    for (auto b : value)
        out.push_back(b);
    return out;
}

// Joins the parts in the order given, so a test's records appear in the payload exactly in that
// order.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        for (auto b : p)
            out.push_back(b);
    return out;
}

const std::vector<std::uint8_t> kV1{1};
// The node key record (type 1) with 32 bytes, the size a key must have; shortKey gives it 3.
const std::vector<std::uint8_t> kNode = record(1, std::vector<std::uint8_t>(32, 7));
const std::vector<std::uint8_t> kServer4 = record(3, {100, 64, 0, 1});
const std::vector<std::uint8_t> kPrefix4 = record(4, {10, 100, 64, 0, 0});

// Every optional field gets a value unlike its default, keepalive 0 included, so equality after
// parsing proves each field survives. The text after "tc" may use only the base64url alphabet,
// with no '+', '/' or '='.
TEST(TunnelAddress, EveryFieldSurvivesPrintAndParse) {
    TunnelAddress a = minimal();
    a.serverAddrs.push_back(*IpAddr::parse("100.64.0.1"));
    a.clientPrefixes.push_back({*IpAddr::parse("100.64.0.0"), 10});
    a.endpoints = {{*IpAddr::parse("192.168.1.10"), 41641}, {*IpAddr::parse("2001:db8::5"), 443}};
    a.relays = {{7, 8443, keyOf(9), "relay.example.net"}};
    a.psk = keyOf(3);
    a.mtu = 1400;
    a.keepalive = 0;
    a.serverAllowed = {{*IpAddr::parse("fd7a:7463::"), 96}};
    auto text = printTunnelAddress(a);
    EXPECT_EQ(text.substr(0, 2), "tc");
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 2),
              std::string::npos);
    auto parsed = parseTunnelAddress(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, a);
}

// Absent MTU and keepalive records parse as 1280 and 25.
TEST(TunnelAddress, MinimalAddressFitsTheConfigurationLimits) {
    auto text = printTunnelAddress(minimal());
    EXPECT_GE(text.size(), 18u);
    EXPECT_LE(text.size(), 16384u);
    ASSERT_TRUE(parseTunnelAddress(text));
    EXPECT_EQ(parseTunnelAddress(text)->mtu, 1280);
    EXPECT_EQ(parseTunnelAddress(text)->keepalive, 25);
}

// The payload has no type 1 record and no other key, yet it parses; both keys then read as zero.
TEST(TunnelAddress, AbsentKeysParseAsZero) {
    auto parsed = parseTunnelAddress(rawAddress(cat({kV1, kServer4, kPrefix4})));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(isZero(parsed->serverNode));
    EXPECT_TRUE(isZero(parsed->serverDisco));
}

struct BadCase {
    const char* name;
    std::string text;
};

class MalformedAddress : public testing::TestWithParam<BadCase> {};

TEST_P(MalformedAddress, IsRefused) {
    EXPECT_FALSE(parseTunnelAddress(GetParam().text));
}

// lengthOneMod4 leaves five characters after "tc", a count no whole bytes encode. truncatedHeader
// ends after two of a header's three bytes, and truncatedValue announces 32 bytes but supplies
// one. Endpoint values are a family byte, the address and a two-byte port, so family 6 with four
// address bytes is refused. In relayHostLength the host length byte says 5 but only 'a' follows.
// mtuJustBelowTheMinimum is 0x023f = 575.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedAddress,
    testing::Values(
        BadCase{"empty", ""}, BadCase{"prefixOnly", "tc"},
        BadCase{"upperPrefix", "TC" + rawAddress({1}).substr(2)},
        BadCase{"paddingSign", rawAddress(cat({kV1, kNode, kServer4, kPrefix4})) + "="},
        BadCase{"plusSign", "tcAQ+B"}, BadCase{"lengthOneMod4", "tcAQABA"},
        BadCase{"trailingBitsSet", "tcAR"}, BadCase{"versionTwo", rawAddress(cat({{2}, kServer4, kPrefix4}))},
        BadCase{"noServerAddress", rawAddress(cat({kV1, kNode, kPrefix4}))},
        BadCase{"noClientPrefix", rawAddress(cat({kV1, kNode, kServer4}))},
        BadCase{"truncatedHeader", rawAddress(cat({kV1, kServer4, kPrefix4, {1, 0}}))},
        BadCase{"truncatedValue", rawAddress(cat({kV1, kServer4, kPrefix4, {1, 0, 32, 5}}))},
        BadCase{"shortKey", rawAddress(cat({kV1, record(1, {1, 2, 3}), kServer4, kPrefix4}))},
        BadCase{"duplicateKey", rawAddress(cat({kV1, kNode, kNode, kServer4, kPrefix4}))},
        BadCase{"badAddressSize", rawAddress(cat({kV1, record(3, {1, 2, 3}), kPrefix4}))},
        BadCase{"prefixTooLong", rawAddress(cat({kV1, kServer4, record(4, {33, 100, 64, 0, 0})}))},
        BadCase{"threePrefixes", rawAddress(cat({kV1, kServer4, kPrefix4, kPrefix4, kPrefix4}))},
        BadCase{"endpointPortZero",
                rawAddress(cat({kV1, kServer4, kPrefix4, record(6, {4, 1, 2, 3, 4, 0, 0})}))},
        BadCase{"endpointFamilyMismatch",
                rawAddress(cat({kV1, kServer4, kPrefix4, record(6, {6, 1, 2, 3, 4, 0, 80})}))},
        BadCase{
            "relayHostLength",
            rawAddress(cat({kV1, kServer4, kPrefix4,
                            record(7, cat({{0, 1, 1, 187}, std::vector<std::uint8_t>(32, 1), {5, 'a'}}))}))},
        BadCase{"relayHostWithASpace", rawAddress(cat({kV1, kServer4, kPrefix4,
                                                       record(7, cat({{0, 1, 1, 187},
                                                                      std::vector<std::uint8_t>(32, 1),
                                                                      {3, 'a', ' ', 'b'}}))}))},
        BadCase{"tinyMtu", rawAddress(cat({kV1, kServer4, kPrefix4, record(9, {0, 100})}))},
        BadCase{"mtuJustBelowTheMinimum",
                rawAddress(cat({kV1, kServer4, kPrefix4, record(9, {0x02, 0x3f})}))},
        BadCase{"unknownRequiredType", rawAddress(cat({kV1, kServer4, kPrefix4, record(0x20, {1})}))}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x0240 = 576 is accepted, one above the refused 575. "r-1.x" mixes letters, a digit, a hyphen
// and dots, which a host may hold.
TEST(TunnelAddress, TheSmallestMtuAndAPlainRelayHostAreAccepted) {
    auto parsed = parseTunnelAddress(rawAddress(cat(
        {kV1, kServer4, kPrefix4, record(9, {0x02, 0x40}),
         record(7, cat({{0, 1, 1, 187}, std::vector<std::uint8_t>(32, 1), {5, 'r', '-', '1', '.', 'x'}}))})));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->mtu, 576);
    ASSERT_EQ(parsed->relays.size(), 1u);
    EXPECT_EQ(parsed->relays[0].host, "r-1.x");
}

// Parsing without the leading "tc" still gives the same address, whereas upper-case "TC" is
// refused above.
TEST(TunnelAddress, PrefixIsOptionalToTheParser) {
    auto text = printTunnelAddress(minimal());
    EXPECT_EQ(parseTunnelAddress(text.substr(2)), minimal());
}

// Record types from 0x80 up are optional: an unknown one is skipped, whatever it holds. Below
// that an unknown type is one this parser must understand, and the address is refused.
struct RecordTypeCase {
    const char* name;
    std::uint8_t type;
    bool skipped;
};

class UnknownRecord : public testing::TestWithParam<RecordTypeCase> {};

// Each type is tried with an empty value and with three bytes. The record sits between the server
// and prefix records, so a skip must land exactly on the next record for the prefix to still be
// found.
TEST_P(UnknownRecord, IsSkippedOnlyWhenOptional) {
    const auto& c = GetParam();
    for (const auto& value : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3}}) {
        auto parsed = parseTunnelAddress(rawAddress(cat({kV1, kServer4, record(c.type, value), kPrefix4})));
        ASSERT_EQ(parsed.has_value(), c.skipped) << value.size();
        if (parsed) {
            EXPECT_EQ(parsed->serverAddrs, std::vector<IpAddr>{*IpAddr::parse("100.64.0.1")});
            EXPECT_EQ(parsed->clientPrefixes.size(), 1u);
        }
    }
}

// The cases test both sides of the 0x7f/0x80 boundary, the top value 0xff, zero, and 0x05, which
// no record in these tests uses.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownRecord,
    testing::Values(RecordTypeCase{"firstOptional", 0x80, true}, RecordTypeCase{"optional", 0x90, true},
                    RecordTypeCase{"lastOptional", 0xff, true}, RecordTypeCase{"lastRequired", 0x7f, false},
                    RecordTypeCase{"unassigned", 0x05, false}, RecordTypeCase{"zero", 0x00, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The keepalive record: 25 s when absent, as given when present (0 turns it off).
struct KeepaliveCase {
    const char* name;
    std::vector<std::uint8_t> records;
    std::optional<std::uint16_t> keepalive;
};

class KeepaliveRecord : public testing::TestWithParam<KeepaliveCase> {};

// A case with no expected keepalive must be refused outright; any other case must parse and yield
// that value.
TEST_P(KeepaliveRecord, ParsesAsGiven) {
    auto parsed = parseTunnelAddress(rawAddress(cat({kV1, kServer4, kPrefix4, GetParam().records})));
    ASSERT_EQ(parsed.has_value(), GetParam().keepalive.has_value());
    if (parsed) {
        EXPECT_EQ(parsed->keepalive, *GetParam().keepalive);
    }
}

// The value is two bytes, big-endian: {0x01, 0x2c} = 300. A second keepalive record, or a one-byte
// value, makes the whole address invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepaliveRecord,
    testing::Values(KeepaliveCase{"absent", {}, 25}, KeepaliveCase{"off", record(0x0A, {0, 0}), 0},
                    KeepaliveCase{"given", record(0x0A, {0x01, 0x2c}), 300},
                    KeepaliveCase{"twice", cat({record(0x0A, {0, 5}), record(0x0A, {0, 5})}), std::nullopt},
                    KeepaliveCase{"oneByte", record(0x0A, {5}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyTextCase {
    const char* name;
    std::string text;
    bool privateOk, nodeOk;
};

class KeyText : public testing::TestWithParam<KeyTextCase> {};

// Each text is tried with both parsers. The "tcpriv:" or "tcnode:" prefix must match the parser,
// with exactly 64 hex digits after it and nothing around it.
TEST_P(KeyText, ParsesOnlyItsOwnForm) {
    const auto& c = GetParam();
    EXPECT_EQ(parsePrivateKey(c.text).has_value(), c.privateOk);
    EXPECT_EQ(parseNodeKey(c.text).has_value(), c.nodeOk);
}

const std::string kHex(64, 'a');
// upperHex shows parsing accepts capitals although printing uses lower case. notHex keeps the
// length at 64 but ends with 'g'.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyText,
    testing::Values(KeyTextCase{"private", "tcpriv:" + kHex, true, false},
                    KeyTextCase{"node", "tcnode:" + kHex, false, true},
                    KeyTextCase{"upperHex", "tcpriv:" + std::string(64, 'F'), true, false},
                    KeyTextCase{"short", "tcpriv:" + kHex.substr(1), false, false},
                    KeyTextCase{"long", "tcpriv:" + kHex + "a", false, false},
                    KeyTextCase{"notHex", "tcpriv:" + kHex.substr(1) + "g", false, false},
                    KeyTextCase{"noPrefix", kHex, false, false},
                    KeyTextCase{"surroundingSpace", " tcpriv:" + kHex, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 7 prefix characters plus 64 lower-case hex digits, and both key kinds read back equal to what
// was printed.
TEST(KeyText, PrintsLowerCaseAndRoundTrips) {
    Key k = generatePrivateKey();
    auto text = printPrivateKey(k);
    EXPECT_EQ(text.size(), 7u + 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_EQ(parsePrivateKey(text), k);
    EXPECT_EQ(parseNodeKey(printNodeKey(publicKeyOf(k))), publicKeyOf(k));
}

// For an IPv6 /64 and an IPv4 /10 alike, the address lies in the prefix, is the same on every call
// for one key, and differs between two keys.
TEST(ClientAddress, DerivedFromTheKeyInsideThePrefix) {
    Prefix v6{*IpAddr::parse("fd7a:7463:0:1::"), 64};
    Prefix v4{*IpAddr::parse("100.64.0.0"), 10};
    Key k1 = publicKeyOf(generatePrivateKey()), k2 = publicKeyOf(generatePrivateKey());
    for (const auto& prefix : {v6, v4}) {
        auto a1 = deriveClientAddress(prefix, k1);
        EXPECT_TRUE(prefix.contains(a1)) << a1.text();
        EXPECT_EQ(a1, deriveClientAddress(prefix, k1));
        EXPECT_NE(a1, deriveClientAddress(prefix, k2));
    }
}

// Where a prefix leaves few host bits, some keys hash to all zeros there: the address is then
// moved off the prefix's network address, which no host may hold.
class ShortHostPart : public testing::TestWithParam<Prefix> {};

// Uses 64 random keys per prefix. None may yield the prefix's own address. The count of distinct
// results shows the key still matters where room allows.
TEST_P(ShortHostPart, DerivedAddressIsNeverTheNetworkAddress) {
    const Prefix& prefix = GetParam();
    int distinct = 0;
    std::vector<IpAddr> seen;
    for (int i = 0; i < 64; ++i) {
        auto a = deriveClientAddress(prefix, publicKeyOf(generatePrivateKey()));
        EXPECT_TRUE(prefix.contains(a)) << a.text();
        EXPECT_NE(a, prefix.addr) << a.text();
        if (std::find(seen.begin(), seen.end(), a) == seen.end()) {
            seen.push_back(a);
            ++distinct;
        }
    }
    // Host bits are the address width minus the length: 32 − 30 = 2 for the /30, 128 − 127 = 1 for
    // the /127. With one bit only a single address other than the network address exists, so
    // distinctness is not checked there.
    if (prefix.addr.size() * 8 - prefix.length >= 2) {
        EXPECT_GE(distinct, 2); // the key still chooses among the host addresses
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortHostPart,
                         testing::Values(Prefix{*IpAddr::parse("100.64.0.0"), 30},
                                         Prefix{*IpAddr::parse("100.64.0.4"), 31},
                                         Prefix{*IpAddr::parse("fd7a:7463::"), 126},
                                         Prefix{*IpAddr::parse("fd7a:7463::"), 127}),
                         [](const auto& info) { return "length" + std::to_string(info.param.length); });

TEST(ClientAddress, MatchesAnIndependentBlake2sComputation) {
    // Computed with Python's hashlib.blake2s over "tc client address v1" and 32 bytes of 0x11.
    Prefix v6{*IpAddr::parse("fd7a:7463:0:1::"), 64};
    // The upper 64 bits are the /64 prefix itself; only the lower half comes from the hash.
    EXPECT_EQ(deriveClientAddress(v6, keyOf(0x11)).text(), "fd7a:7463:0:1:50bd:d85c:19ca:ec5f");
}

} // namespace
