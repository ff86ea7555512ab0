#pragma once

#include <QString>

#include <optional>

namespace tavori {

// A URL reference split strictly by RFC 3986. Every part keeps the text as it was typed
// (scheme and host case, escapes); only `user` and `password` decode. Text outside the
// grammar (non-ASCII, a blank, a bad escape) does not parse at all.
class UrlComponents {
public:
    static std::optional<UrlComponents> parse(QStringView text);

    std::optional<QString> scheme;
    std::optional<QString> percentEncodedUser;     // absent without "@"
    std::optional<QString> percentEncodedPassword; // absent without ":" in the user information
    std::optional<QString> percentEncodedHost;     // absent without an authority
    std::optional<QString> portText;               // digits as typed; an empty port is none
    QString percentEncodedPath;
    std::optional<QString> percentEncodedQuery;
    std::optional<QString> percentEncodedFragment;

    // Decoded user information; text that does not decode to UTF-8 counts as absent.
    std::optional<QString> user() const;
    std::optional<QString> password() const;
    // Encodes every byte outside the unreserved and sub-delimiter characters (":" included).
    void setUser(const std::optional<QString>& user);
    void setPassword(const std::optional<QString>& password);

    // The port's value, saturated at a large value when the digits overflow.
    std::optional<qint64> port() const;

    // The rendered text, or none when the parts do not form a URL (a path that does not begin
    // with "/" after an authority, or one beginning with "//" without one).
    std::optional<QString> string() const;

    // RFC 3986 section 5.2: `reference` resolved against these components as the base.
    std::optional<UrlComponents> resolved(QStringView reference) const;

    friend bool operator==(const UrlComponents&, const UrlComponents&) = default;
};

// Percent-encodes the UTF-8 bytes of `text` that are outside ASCII letters, digits and `allowed`,
// with upper-case hexadecimal digits.
QString percentEncoded(const QString& text, QStringView allowed);

// The text without the slashes at either end, as an address or a path is joined to another.
QString trimSlashes(QStringView text);

} // namespace tavori
