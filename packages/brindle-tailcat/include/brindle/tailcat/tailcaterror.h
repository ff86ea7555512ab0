#pragma once

#include <QtGlobal>
#include <exception>

namespace brindle::tailcat {

// The tunnel driver's own error; it carries no text.
struct TailcatError : std::exception {
    enum class Kind {
        bridge,   // the bridge refused with `code` (a code other than 1, 5 and 8)
        identity, // no usable node identity
    };
    static TailcatError bridge(qint32 code) { return TailcatError(Kind::bridge, code); }
    static TailcatError identity() { return TailcatError(Kind::identity, 0); }
    Kind kind;
    qint32 code = 0; // with `bridge`
    const char* what() const noexcept override { return "tunnel error"; }

private:
    TailcatError(Kind kind, qint32 code) : kind(kind), code(code) {}
};

} // namespace brindle::tailcat
