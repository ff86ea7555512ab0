#pragma once

#include <ostream>

// Table cases print as their names in GoogleTest's output. It sits in the unnamed namespace, where
// the test files declare their case structs, so that argument-dependent lookup finds it.
namespace {

template <class T>
requires requires(const T& t) {
    t.name;
}
std::ostream& operator<<(std::ostream& os, const T& c) {
    return os << c.name;
}

} // namespace
