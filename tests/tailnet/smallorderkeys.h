#pragma once

#include "tailnet/key.h"

#include <ostream>
#include <vector>

// Public keys as X25519 reads them: little-endian u-coordinates, p = 2^255 - 19. Those of small
// order give an all-zero product with every private key; their neighbours are ordinary keys.
namespace smallorder {

struct KeyCase {
    const char* name;
    tailnet::Key key;
    bool smallOrder;
};

inline void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

inline const std::vector<KeyCase>& keyCases() {
    static const std::vector<KeyCase> cases = [] {
        auto k = [](const char* hex) { return *tailnet::keyFromHex(hex); };
        return std::vector<KeyCase>{
            {"zero", k("0000000000000000000000000000000000000000000000000000000000000000"), true},
            {"one", k("0100000000000000000000000000000000000000000000000000000000000000"), true},
            {"orderEightFirst", k("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), true},
            {"orderEightSecond", k("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"), true},
            {"pMinusOne", k("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
            {"p", k("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
            {"pPlusOne", k("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
            // X25519 ignores the top bit, so this is zero again.
            {"zeroWithTheTopBitSet", k("0000000000000000000000000000000000000000000000000000000000000080"),
             true},
            {"two", k("0200000000000000000000000000000000000000000000000000000000000000"), false},
            {"pMinusTwo", k("ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        };
    }();
    return cases;
}

inline std::vector<KeyCase> smallOrderOnly() {
    std::vector<KeyCase> out;
    for (const auto& c : keyCases())
        if (c.smallOrder)
            out.push_back(c);
    return out;
}

} // namespace smallorder
