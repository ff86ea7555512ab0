/*
 * Parses, checks, edits and rebuilds URL references after RFC 3986's generic syntax, keeping each
 * component percent-encoded. parse splits off the scheme, then the fragment, the query and the
 * authority, checks each piece against its allowed characters, and keeps what remains as the path.
 * string joins the stored parts back together. resolved merges a reference into this base and
 * removes dot segments. user and password decode when read and encode when set, so the stored
 * fields stay encoded.
 */
#include "platform/urlcomponents.h"

#include <QByteArray>
#include <QStringConverter>
#include <QStringList>

#include <limits>

namespace tavori {

namespace {

constexpr QStringView subDelims = u"!$&'()*+,;=";

bool isAlpha(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}
bool isHex(QChar c) {
    return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
bool isUnreserved(QChar c) {
    return isAlpha(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}
bool isSubDelim(QChar c) {
    return subDelims.contains(c);
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a "%" escape.
bool validPart(QStringView part, QStringView extra) {
    for (qsizetype i = 0; i < part.size(); ++i) {
        const QChar c = part[i];
        if (c == u'%') {
            // An escape needs two hex digits after "%", so "%4" at the end or "%zz" fails; after a
            // good escape the loop skips both digits.
            if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2]))
                return false;
            i += 2;
            continue;
        }
        // Every other character, non-ASCII included, fails, so the part must already be
        // percent-encoded.
        if (!isUnreserved(c) && !isSubDelim(c) && !extra.contains(c))
            return false;
    }
    return true;
}

// "h2" passes; "2h" and an empty scheme fail.
bool validScheme(QStringView s) {
    if (s.isEmpty() || !isAlpha(s[0]))
        return false;
    for (QChar c : s) {
        if (!isAlpha(c) && !isDigit(c) && c != u'+' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool validIpv4(QStringView text) {
    const QList<QStringView> octets = text.split(u'.');
    if (octets.size() != 4)
        return false;
    for (QStringView octet : octets) {
        if (octet.isEmpty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == u'0'))
            return false;
        for (QChar c : octet) {
            if (!isDigit(c))
                return false;
        }
        if (octet.toInt() > 255)
            return false;
    }
    return true;
}

// Groups of one to four hexadecimal digits between colons; an IPv4 address may stand for the
// last two. Sets `count` to the number of 16-bit groups.
bool validGroups(QStringView text, bool last, int& count) {
    // An empty side of "::" holds no groups and is valid with a count of 0.
    count = 0;
    if (text.isEmpty())
        return true;
    const QList<QStringView> groups = text.split(u':');
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QStringView group = groups[i];
        // Only the last group of the final side may be an IPv4 address, and it counts as two
        // groups.
        if (last && i == groups.size() - 1 && group.contains(u'.')) {
            if (!validIpv4(group))
                return false;
            count += 2;
            continue;
        }
        if (group.isEmpty() || group.size() > 4)
            return false;
        for (QChar c : group) {
            if (!isHex(c))
                return false;
        }
        ++count;
    }
    return true;
}

// Eight groups, or fewer with one "::" standing for the missing ones (a second "::" leaves an
// empty group behind).
bool validIpv6(QStringView text) {
    // "1::2" gives head 1 and tail 1, and "::" gives 0 and 0; the limit of 7 makes "::" stand for
    // at least one group. A second "::" leaves an empty group, which validGroups rejects.
    const qsizetype gap = text.indexOf(u"::");
    int head = 0, tail = 0;
    if (gap < 0)
        return validGroups(text, true, head) && head == 8;
    return validGroups(text.left(gap), false, head) && validGroups(text.mid(gap + 2), true, tail) &&
           head + tail <= 7;
}

bool validIpLiteral(QStringView host) {
    // "[" IPv6address / IPvFuture "]"; a zone identifier (RFC 6874) must be written "%25".
    if (host.size() < 3 || host.front() != u'[' || host.back() != u']')
        return false;
    QStringView inner = host.mid(1, host.size() - 2);
    // "[v1.x]" passes; "[v.x]" fails because the dot at index 1 leaves no version digit.
    if (inner.front() == u'v' || inner.front() == u'V') {
        const qsizetype dot = inner.indexOf(u'.');
        if (dot < 2)
            return false;
        for (QChar c : inner.mid(1, dot - 1)) {
            if (!isHex(c))
                return false;
        }
        const QStringView rest = inner.mid(dot + 1);
        if (rest.isEmpty())
            return false;
        for (QChar c : rest) {
            if (!isUnreserved(c) && !isSubDelim(c) && c != u':')
                return false;
        }
        return true;
    }
    // The address before the first "%25" is checked apart from the zone: "[fe80::1%25eth0]" checks
    // "fe80::1" and "eth0".
    const qsizetype zone = inner.indexOf(u"%25");
    if (zone >= 0) {
        // Unreserved characters and escapes only: a sub-delimiter is no part of a zone.
        const QStringView id = inner.mid(zone + 3);
        if (id.isEmpty() || !validPart(id, {}))
            return false;
        for (QChar c : id) {
            if (isSubDelim(c))
                return false;
        }
    }
    return validIpv6(zone >= 0 ? inner.left(zone) : inner);
}

std::optional<QString> decoded(const std::optional<QString>& part) {
    if (!part)
        return std::nullopt;
    // Escapes that decode to bytes that are not valid UTF-8, such as a lone "%FF", give none
    // rather than replacement characters.
    const QByteArray bytes = QByteArray::fromPercentEncoding(part->toLatin1());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// RFC 3986 section 5.2.4.
QString removeDotSegments(QString input) {
    QString output;
    while (!input.isEmpty()) {
        if (input.startsWith(QLatin1String("../")))
            input.remove(0, 3);
        else if (input.startsWith(QLatin1String("./")))
            input.remove(0, 2);
        else if (input.startsWith(QLatin1String("/./")))
            input.remove(0, 2);
        else if (input == QLatin1String("/."))
            input = QStringLiteral("/");
        else if (input.startsWith(QLatin1String("/../")) || input == QLatin1String("/..")) {
            // "/.." leaves "/" and "/../x" leaves "/x"; the output then loses its last segment
            // with its slash, or becomes empty. For example, "/a/b/../c/./d" ends as "/a/c/d".
            input = input.size() == 3 ? QStringLiteral("/") : input.mid(3);
            const qsizetype last = output.lastIndexOf(u'/');
            output.truncate(last < 0 ? 0 : last);
        } else if (input == QLatin1String(".") || input == QLatin1String("..")) {
            input.clear();
        } else {
            // A segment carries its leading slash and runs to the next slash, so the output grows
            // by "/name", or by a first bare "name".
            qsizetype next = input.indexOf(u'/', input.startsWith(u'/') ? 1 : 0);
            if (next < 0)
                next = input.size();
            output += input.left(next);
            input.remove(0, next);
        }
    }
    return output;
}

} // namespace

// Each UTF-8 byte that is not an ASCII letter or digit and not in `allowed` becomes "%" and two
// upper-case hex digits: "é" gives "%C3%A9", and a space gives "%20".
QString percentEncoded(const QString& text, QStringView allowed) {
    QString result;
    const QByteArray bytes = text.toUtf8();
    static const char hex[] = "0123456789ABCDEF";
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        const QChar c(b);
        // The b < 0x80 test means only an ASCII byte can ever pass as itself, whatever `allowed`
        // holds.
        if (b < 0x80 && (isAlpha(c) || isDigit(c) || allowed.contains(c))) {
            result += c;
        } else {
            result += u'%';
            result += QLatin1Char(hex[b >> 4]);
            result += QLatin1Char(hex[b & 0xF]);
        }
    }
    return result;
}

std::optional<UrlComponents> UrlComponents::parse(QStringView text) {
    UrlComponents c;
    QStringView rest = text;

    // The scheme ends at the first ":" that comes before any of "/?#[]@".
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QChar ch = rest[i];
        if (ch == u':') {
            if (!validScheme(rest.left(i)))
                return std::nullopt;
            c.scheme = rest.left(i).toString();
            rest = rest.mid(i + 1);
            break;
        }
        // A delimiter before any ":" means there is no scheme, so "a/b:c" is a path; a ":" after
        // an invalid scheme, as in "1a:b", rejects the whole text.
        if (QStringView(u"/?#[]@").contains(ch))
            break;
    }

    // The fragment is cut before the query, so "a#b?c" has the fragment "b?c" and no query.
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        c.percentEncodedFragment = rest.mid(hash + 1).toString();
        rest = rest.left(hash);
    }
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        c.percentEncodedQuery = rest.mid(question + 1).toString();
        rest = rest.left(question);
    }

    if (rest.startsWith(u"//")) {
        rest = rest.mid(2);
        qsizetype end = rest.indexOf(u'/');
        if (end < 0)
            end = rest.size();
        QStringView authority = rest.left(end);
        rest = rest.mid(end);

        // The last "@" ends the user info, so "a@b@h" gives user info "a@b", which then fails
        // because "@" is not allowed there.
        const qsizetype at = authority.lastIndexOf(u'@');
        if (at >= 0) {
            const QStringView info = authority.left(at);
            authority = authority.mid(at + 1);
            // The first colon splits the user from the password; any further colons belong to the
            // password.
            const qsizetype colon = info.indexOf(u':');
            const QStringView user = colon >= 0 ? info.left(colon) : info;
            if (!validPart(user, {}))
                return std::nullopt;
            c.percentEncodedUser = user.toString();
            if (colon >= 0) {
                const QStringView password = info.mid(colon + 1);
                if (!validPart(password, u":"))
                    return std::nullopt;
                c.percentEncodedPassword = password.toString();
            }
        }

        QStringView host = authority;
        QStringView port;
        bool hasPort = false;
        // A bracketed host takes a port only right after "]", so "[::1]x" fails; any other host
        // takes its port after its last colon.
        if (host.startsWith(u'[')) {
            const qsizetype close = host.indexOf(u']');
            if (close < 0)
                return std::nullopt;
            const QStringView after = host.mid(close + 1);
            host = host.left(close + 1);
            if (!validIpLiteral(host))
                return std::nullopt;
            if (!after.isEmpty()) {
                if (after.front() != u':')
                    return std::nullopt;
                port = after.mid(1);
                hasPort = true;
            }
        } else {
            const qsizetype colon = host.lastIndexOf(u':');
            if (colon >= 0) {
                port = host.mid(colon + 1);
                host = host.left(colon);
                hasPort = true;
            }
            if (!validPart(host, {}))
                return std::nullopt;
        }
        if (hasPort) {
            for (QChar ch : port) {
                if (!isDigit(ch))
                    return std::nullopt;
            }
            if (!port.isEmpty())
                c.portText = port.toString();
        }
        c.percentEncodedHost = host.toString();
    } else if (!c.scheme && !rest.isEmpty()) {
        // A relative reference's first segment must not look like a scheme.
        const qsizetype slash = rest.indexOf(u'/');
        // Without this check a first segment holding ":" would read back as a scheme.
        if (rest.left(slash < 0 ? rest.size() : slash).contains(u':'))
            return std::nullopt;
    }

    // The path allows ":", "@" and "/"; the query and fragment also allow "?".
    if (!validPart(rest, u":@/"))
        return std::nullopt;
    c.percentEncodedPath = rest.toString();
    if (c.percentEncodedQuery && !validPart(*c.percentEncodedQuery, u":@/?"))
        return std::nullopt;
    if (c.percentEncodedFragment && !validPart(*c.percentEncodedFragment, u":@/?"))
        return std::nullopt;
    return c;
}

std::optional<QString> UrlComponents::user() const {
    return decoded(percentEncodedUser);
}

std::optional<QString> UrlComponents::password() const {
    return decoded(percentEncodedPassword);
}

void UrlComponents::setUser(const std::optional<QString>& user) {
    percentEncodedUser = user ? std::optional(percentEncoded(*user, u"-._~!$&'()*+,;=")) : std::nullopt;
}

void UrlComponents::setPassword(const std::optional<QString>& password) {
    percentEncodedPassword =
        password ? std::optional(percentEncoded(*password, u"-._~!$&'()*+,;=")) : std::nullopt;
}

std::optional<qint64> UrlComponents::port() const {
    if (!portText)
        return std::nullopt;
    qint64 value = 0;
    for (QChar ch : *portText) {
        // Stopping as soon as the value passes qint32's maximum keeps a long digit run from
        // overflowing: "99999999999" gives qint64's maximum.
        value = value * 10 + (ch.unicode() - u'0');
        if (value > std::numeric_limits<qint32>::max())
            return std::numeric_limits<qint64>::max();
    }
    return value;
}

std::optional<QString> UrlComponents::string() const {
    QString out;
    if (scheme)
        out += *scheme + u':';
    const bool authority = percentEncodedHost.has_value();
    if (authority) {
        // With a host, a non-empty path must start with "/" or it would run into the host; without
        // a host, a path starting "//" would read back as an authority. Both cases give none.
        if (!percentEncodedPath.isEmpty() && !percentEncodedPath.startsWith(u'/'))
            return std::nullopt;
        out += u"//";
        if (percentEncodedUser || percentEncodedPassword) {
            out += percentEncodedUser.value_or(QString());
            if (percentEncodedPassword)
                out += u':' + *percentEncodedPassword;
            out += u'@';
        }
        out += *percentEncodedHost;
        // The port is written from its number, so "080" comes out as "80".
        if (const auto p = port())
            out += u':' + QString::number(*p);
    } else if (percentEncodedPath.startsWith(u"//")) {
        return std::nullopt;
    }
    out += percentEncodedPath;
    if (percentEncodedQuery)
        out += u'?' + *percentEncodedQuery;
    if (percentEncodedFragment)
        out += u'#' + *percentEncodedFragment;
    return out;
}

std::optional<UrlComponents> UrlComponents::resolved(QStringView reference) const {
    const auto r = parse(reference);
    // A base without a scheme, or a reference that does not parse, gives none.
    if (!r || !scheme)
        return std::nullopt;
    UrlComponents t;
    // A reference with its own scheme replaces the whole base; only its dot segments are removed.
    if (r->scheme) {
        t = *r;
        t.percentEncodedPath = removeDotSegments(r->percentEncodedPath);
        return t;
    }
    t.scheme = scheme;
    if (r->percentEncodedHost) {
        t.percentEncodedUser = r->percentEncodedUser;
        t.percentEncodedPassword = r->percentEncodedPassword;
        t.percentEncodedHost = r->percentEncodedHost;
        t.portText = r->portText;
        t.percentEncodedPath = removeDotSegments(r->percentEncodedPath);
        t.percentEncodedQuery = r->percentEncodedQuery;
    } else {
        t.percentEncodedUser = percentEncodedUser;
        t.percentEncodedPassword = percentEncodedPassword;
        t.percentEncodedHost = percentEncodedHost;
        t.portText = portText;
        // An empty reference path keeps the base path, and the base query unless the reference has
        // its own, so "#f" changes only the fragment.
        if (r->percentEncodedPath.isEmpty()) {
            t.percentEncodedPath = percentEncodedPath;
            t.percentEncodedQuery = r->percentEncodedQuery ? r->percentEncodedQuery : percentEncodedQuery;
        } else {
            if (r->percentEncodedPath.startsWith(u'/')) {
                t.percentEncodedPath = removeDotSegments(r->percentEncodedPath);
            } else {
                QString merged;
                // Base "/a/b" with "c" gives "/a/c"; a base with a host and an empty path gives
                // "/c"; a base path without a slash gives just the reference.
                if (percentEncodedHost && percentEncodedPath.isEmpty()) {
                    merged = u'/' + r->percentEncodedPath;
                } else {
                    const qsizetype last = percentEncodedPath.lastIndexOf(u'/');
                    merged = percentEncodedPath.left(last + 1) + r->percentEncodedPath;
                }
                t.percentEncodedPath = removeDotSegments(merged);
            }
            t.percentEncodedQuery = r->percentEncodedQuery;
        }
    }
    t.percentEncodedFragment = r->percentEncodedFragment;
    return t;
}

// Strips only the slashes at the ends: "//a/b/" gives "a/b", and text made only of slashes gives
// an empty string.
QString trimSlashes(QStringView text) {
    qsizetype start = 0, end = text.size();
    while (start < end && text[start] == u'/')
        ++start;
    while (end > start && text[end - 1] == u'/')
        --end;
    return text.mid(start, end - start).toString();
}

} // namespace tavori
