/*
 * Checks UrlComponents::parse, which splits URL text into its parts as typed and still
 * percent-encoded, and returns nothing for text outside the URI syntax. Absent parts are nullopt
 * and differ from present but empty ones, while the path is compared as a plain string. Further
 * tests cover the accessors that decode user and password, the setters that encode them, string()
 * rendering with its port normalised, and resolved() for relative references. Parsing the rendered
 * text gives back the credentials that were set.
 */
#include "platform/urlcomponents.h"

#include <QTest>

using tavori::UrlComponents;
using namespace Qt::StringLiterals;

class TestUrlComponents : public QObject {
    Q_OBJECT

private slots:
    // Optional parts are mapped through show, so "-" stands for nullopt while "" is a part that is
    // present but empty.
    void splitsAsTyped_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        // "-" marks an absent part.
        QTest::newRow("plain") << "http://nas:1987"
                               << "http"
                               << "-"
                               << "-"
                               << "nas"
                               << "1987"
                               << ""
                               << "-";
        // The case of scheme, host and escapes is kept as typed, and %2f stays encoded in the
        // path.
        QTest::newRow("capitals kept") << "HTTP://NAS.Local/A%2f"
                                       << "HTTP"
                                       << "-"
                                       << "-"
                                       << "NAS.Local"
                                       << "-"
                                       << "/A%2f"
                                       << "-";
        QTest::newRow("user and password") << "rtsp://u:p@h/live"
                                           << "rtsp"
                                           << "u"
                                           << "p"
                                           << "h"
                                           << "-"
                                           << "/live"
                                           << "-";
        // Escaped @ in user and password stay encoded, so only the unescaped @ ends the userinfo.
        QTest::newRow("escaped @") << "rtsp://a%40b:c%40d@h"
                                   << "rtsp"
                                   << "a%40b"
                                   << "c%40d"
                                   << "h"
                                   << "-"
                                   << ""
                                   << "-";
        // A colon followed directly by @ gives an empty password rather than none.
        QTest::newRow("empty password") << "http://admin:@nas"
                                        << "http"
                                        << "admin"
                                        << ""
                                        << "nas"
                                        << "-"
                                        << ""
                                        << "-";
        // A colon with no digits after it leaves the port absent, not empty.
        QTest::newRow("empty port") << "http://h:/x"
                                    << "http"
                                    << "-"
                                    << "-"
                                    << "h"
                                    << "-"
                                    << "/x"
                                    << "-";
        // The brackets belong to the host text, and the zone separator stays as %25.
        QTest::newRow("ipv6") << "http://[fe80::1%25eth0]:80/"
                              << "http"
                              << "-"
                              << "-"
                              << "[fe80::1%25eth0]"
                              << "80"
                              << "/"
                              << "-";
        // A trailing ? gives an empty query, unlike the absent query of the plain row.
        QTest::newRow("empty query") << "http://h?"
                                     << "http"
                                     << "-"
                                     << "-"
                                     << "h"
                                     << "-"
                                     << ""
                                     << "";
        // Without // there is no authority: user, password and host are absent and all that
        // follows the scheme is path.
        QTest::newRow("no authority") << "mailto:x@y"
                                      << "mailto"
                                      << "-"
                                      << "-"
                                      << "-"
                                      << "-"
                                      << "x@y"
                                      << "-";
    }
    void splitsAsTyped() {
        QFETCH(QString, text);
        const auto c = UrlComponents::parse(text);
        QVERIFY(c);
        const auto show = [](const std::optional<QString>& part) {
            return part.value_or(QStringLiteral("-"));
        };
        QTEST(show(c->scheme), "scheme");
        QTEST(show(c->percentEncodedUser), "user");
        QTEST(show(c->percentEncodedPassword), "password");
        QTEST(show(c->percentEncodedHost), "host");
        QTEST(show(c->portText), "port");
        // The path is not optional, so it is compared directly without show.
        QTEST(c->percentEncodedPath, "path");
        QTEST(show(c->percentEncodedQuery), "query");
    }

    // One table for the syntax, a case on each side of every rule: text outside it must not
    // parse (the user gets the format text, not a transport error later), text inside must.
    void followsTheGrammar_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("parses");
        // Each row names a case and whether parse must return a value.
        const auto row = [](const char* name, const QString& text, bool parses) {
            QTest::newRow(name) << text << parses;
        };
        // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
        row("scheme of every kind of character", u"a1+b-c.D://h"_s, true);
        // A scheme must start with a letter; an underscore is outside its characters, and an empty
        // scheme before :// fails.
        row("scheme starting with a digit", u"1http://h"_s, false);
        row("scheme with an underscore", u"ht_tp://h"_s, false);
        row("empty scheme", u"://h"_s, false);
        // A relative reference's first segment holds no ":".
        row("colon in a relative first segment", u"a@b:c"_s, false);
        row("colon in a later relative segment", u"a@b/c:d"_s, true);
        row("colon after a relative slash", u"p/q:r"_s, true);
        row("colon in a relative query", u"p?q:r"_s, true);
        row("colon in a relative fragment", u"p#q:r"_s, true);
        // userinfo = *( unreserved / pct-encoded / sub-delims / ":" )
        row("userinfo of every kind of character", u"rtsp://a-._~!$&'()*+,;=%41:p:w!$&'()*+,;=@h"_s, true);
        // Only one unescaped @ may end the userinfo; brackets, blanks and escapes that are not %
        // and two hex digits fail in user and password alike.
        row("two @", u"rtsp://a:c@d@h"_s, false);
        row("bracket in the user", u"rtsp://a[b@h"_s, false);
        row("bracket in the password", u"rtsp://a:b]@h"_s, false);
        row("blank in the password", u"rtsp://a:b c@h"_s, false);
        row("bad escape in the user", u"rtsp://a%4x:b@h"_s, false);
        row("bad escape in the password", u"rtsp://a:b%x4@h"_s, false);
        // reg-name = *( unreserved / pct-encoded / sub-delims )
        row("host of every kind of character", u"http://a-b.c_d~e!$&'()*+,;=%41/"_s, true);
        // A caret fails, a second colon after the port cannot be host text, and non-ASCII hosts
        // must come already encoded.
        row("caret in the host", u"http://h^x/"_s, false);
        row("colon inside the host", u"http://h:1:2"_s, false);
        row("idn host", u"http://例子.cn"_s, false);
        row("bad escape in the host", u"http://h%4/"_s, false);
        // port = *DIGIT; its range is a check of its own, not the syntax's.
        row("port of any length", u"http://h:0099999"_s, true);
        // Letters or a sign in the port fail, also after a bracketed literal, where anything but
        // :port after the closing bracket fails too.
        row("letters in port", u"http://h:80a"_s, false);
        row("sign in port", u"http://h:-80"_s, false);
        row("letters in port after a literal", u"http://[::1]:8a"_s, false);
        row("text after a literal", u"http://[::1]x"_s, false);
        // Empty brackets and an unclosed bracket fail.
        row("empty literal", u"http://[]"_s, false);
        row("unclosed ipv6", u"http://[::1"_s, false);
        // IPv6address
        row("ipv6 unspecified", u"http://[::]"_s, true);
        row("ipv6 eight groups", u"http://[1:22:333:4444:a:bb:ccc:DDDD]:80"_s, true);
        row("ipv6 gap at the end", u"http://[1:2:3:4:5:6:7::]"_s, true);
        row("ipv6 gap at the start", u"http://[::2:3:4:5:6:7:8]"_s, true);
        row("ipv6 with ipv4 after a gap", u"http://[::ffff:192.0.2.255]"_s, true);
        // Six groups and an IPv4 tail, which takes the place of two groups, make eight.
        row("ipv6 with ipv4 in six groups", u"http://[1:2:3:4:5:6:10.0.0.1]"_s, true);
        // Without a gap exactly eight groups are needed, with one at most seven; only one gap may
        // appear and it is exactly two colons.
        row("ipv6 seven groups", u"http://[1:2:3:4:5:6:7]"_s, false);
        row("ipv6 nine groups", u"http://[1:2:3:4:5:6:7:8:9]"_s, false);
        row("ipv6 eight groups and a gap", u"http://[1:2:3:4::5:6:7:8]"_s, false);
        row("ipv6 two gaps", u"http://[1::2::3]"_s, false);
        row("ipv6 three colons", u"http://[1:::2]"_s, false);
        // A group holds one to four hex digits, and a single colon may not begin or end the
        // address.
        row("ipv6 group of five digits", u"http://[12345::]"_s, false);
        row("ipv6 letter beyond f", u"http://[::g]"_s, false);
        row("ipv6 single leading colon", u"http://[:1::]"_s, false);
        row("ipv6 single trailing colon", u"http://[1::2:]"_s, false);
        // IPv4 may only end the address, after six groups or a gap: not alone, not before the gap,
        // not after seven groups.
        row("ipv4 alone in brackets", u"http://[1.2.3.4]"_s, false);
        row("ipv4 before the gap", u"http://[1.2.3.4::]"_s, false);
        row("ipv4 with eight groups", u"http://[1:2:3:4:5:6:7:1.2.3.4]"_s, false);
        // There must be four IPv4 parts, each decimal from 0 to 255 with no leading zero.
        row("ipv4 of three parts", u"http://[::1.2.3]"_s, false);
        row("ipv4 part over 255", u"http://[::1.2.3.256]"_s, false);
        row("ipv4 part with a leading zero", u"http://[::1.2.3.04]"_s, false);
        row("ipv4 part with a letter", u"http://[::1.2.3.a]"_s, false);
        // ZoneID = 1*( unreserved / pct-encoded ), after "%25"
        row("zone", u"http://[fe80::1%25en0]/"_s, true);
        row("zone with an escape", u"http://[fe80::1%25a-._~%2F]/"_s, true);
        row("zone without %25", u"http://[fe80::1%en0]/"_s, false);
        row("empty zone", u"http://[fe80::1%25]/"_s, false);
        row("zone with a sub-delimiter", u"http://[fe80::1%25a!b]/"_s, false);
        row("zone with a bad escape", u"http://[fe80::1%25a%4]/"_s, false);
        row("zone after a bad address", u"http://[fe80:::1%25en0]/"_s, false);
        // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        row("future literal", u"http://[v1F.a-._~!$&'()*+,;=:b]"_s, true);
        row("future literal, capital V", u"http://[VA.x]"_s, true);
        row("future literal without version", u"http://[v.x]"_s, false);
        row("future literal with a version beyond f", u"http://[vg.x]"_s, false);
        row("future literal without text", u"http://[v1.]"_s, false);
        row("future literal with a slash escape", u"http://[v1.a%2F]"_s, false);
        row("future literal with a zone", u"http://[v1.x%25en0]"_s, false);
        // pct-encoded = "%" HEXDIG HEXDIG, wherever it stands
        row("escapes of either case", u"http://h/%aF%0a"_s, true);
        row("escape at the very end", u"http://h/%41"_s, true);
        row("bad escape", u"http://h/%zz"_s, false);
        row("escape with a bad first digit", u"http://h/%g4"_s, false);
        row("escape with a bad second digit", u"http://h/%4g"_s, false);
        row("short escape", u"http://h/%4"_s, false);
        row("lone percent", u"http://h/%"_s, false);
        row("bad escape in the query", u"http://h/?a=%4"_s, false);
        row("bad escape in the fragment", u"http://h/#%x1"_s, false);
        // path = *( pchar / "/" ), pchar = unreserved / pct-encoded / sub-delims / ":" / "@"
        row("path of every kind of character", u"http://h/a-._~!$&'()*+,;=:@b%20/"_s, true);
        row("path without an authority", u"mailto:x@y:z"_s, true);
        // Unescaped blanks, non-ASCII, braces, brackets, backslash, pipe, quote and angle brackets
        // fail in the path.
        row("blank in path", u"http://h/a b"_s, false);
        row("non-ascii path", u"http://h/摄像头"_s, false);
        row("brace", u"http://h/{x}"_s, false);
        row("bracket in path", u"http://h/[x]"_s, false);
        row("backslash", u"http://h\\x"_s, false);
        row("pipe in path", u"http://h/a|b"_s, false);
        row("quote in path", u"http://h/a\"b"_s, false);
        row("angle in path", u"http://h/a<b"_s, false);
        // query and fragment = *( pchar / "/" / "?" )
        row("query of every kind of character", u"http://h/p?a=b/c?d:e@f!$&'()*+,;-._~%20"_s, true);
        row("fragment of every kind of character", u"http://h/p#a/b?c:d@e!$&'()*+,;=-._~%20"_s, true);
        row("bracket in the query", u"http://h/?a[0]=1"_s, false);
        row("blank in the query", u"http://h/?a b"_s, false);
        // A fragment may not hold a second #, and brackets fail in query and fragment as in the
        // path.
        row("second # in the fragment", u"http://h/#a#b"_s, false);
        row("bracket in the fragment", u"http://h/#a]"_s, false);
    }
    void followsTheGrammar() {
        QFETCH(QString, text);
        QFETCH(bool, parses);
        QCOMPARE(UrlComponents::parse(text).has_value(), parses);
    }

    void decodesUserInformation() {
        // user() and password() decode escapes: %E7%94%A8 gives the single character 用, and %3A
        // puts a colon inside the password.
        auto c = UrlComponents::parse(u"rtsp://%E7%94%A8:p%3Aw@h");
        QVERIFY(c);
        QCOMPARE(c->user(), QStringLiteral("用"));
        QCOMPARE(c->password(), QStringLiteral("p:w"));
        // Bytes that are not UTF-8 count as no user at all.
        c = UrlComponents::parse(u"rtsp://%FF@h");
        QVERIFY(c && c->percentEncodedUser);
        QVERIFY(!c->user());
    }

    void rendersWithEncodedCredentials_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "admin"
                               << "secret"
                               << "rtsp://admin:secret@h:554/s";
        // Characters that would split the userinfo, a colon in the user, @, slash and the percent
        // sign itself, are escaped on output.
        QTest::newRow("reserved") << "a:b"
                                  << "p@ss/w%d"
                                  << "rtsp://a%3Ab:p%40ss%2Fw%25d@h:554/s";
        // Sub-delimiters are allowed in userinfo and come out unescaped.
        QTest::newRow("sub-delims stay") << "u"
                                         << "!$&'()*+,;="
                                         << "rtsp://u:!$&'()*+,;=@h:554/s";
        // Non-ASCII text is written as its UTF-8 bytes escaped in upper-case hex.
        QTest::newRow("utf-8") << "用户"
                               << "密"
                               << "rtsp://%E7%94%A8%E6%88%B7:%E5%AF%86@h:554/s";
    }
    void rendersWithEncodedCredentials() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        // Port and path of the parsed text stay as they were while only user and password are set.
        auto c = UrlComponents::parse(u"rtsp://h:554/s");
        QVERIFY(c);
        c->setUser(user);
        c->setPassword(password);
        QTEST(*c->string(), "expected");
        // What was written reads back the same.
        const auto again = UrlComponents::parse(*c->string());
        QCOMPARE(again->user(), user);
        QCOMPARE(again->password(), password);
    }

    void rendersPortAsNumber() {
        // string() writes the port from its number, so leading zeros go and an empty port is
        // dropped with its colon.
        QCOMPARE(UrlComponents::parse(u"http://h:01987")->string(), QStringLiteral("http://h:1987"));
        QCOMPARE(UrlComponents::parse(u"http://h:")->string(), QStringLiteral("http://h"));
        // A port too large for qint64 reads as qint64's maximum rather than failing.
        QCOMPARE(UrlComponents::parse(u"http://h:99999999999999999999")->port(),
                 std::optional<qint64>(std::numeric_limits<qint64>::max()));
    }

    void resolves_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no base path") << "http://h:1987/"
                                      << "api/catalog"
                                      << "http://h:1987/api/catalog";
        QTest::newRow("base path kept") << "https://h/nas/"
                                        << "api/catalog/ABC"
                                        << "https://h/nas/api/catalog/ABC";
        // A relative path replaces the last segment of the base path, so a base without a trailing
        // slash loses nas.
        QTest::newRow("without slash") << "http://h/nas"
                                       << "api"
                                       << "http://h/api";
        // Dot segments are removed: .. from /a/b/ climbs to /a/, and . is dropped.
        QTest::newRow("dot segments") << "http://h/a/b/"
                                      << "../c/./d"
                                      << "http://h/a/c/d";
        // A path starting with / replaces the whole base path, and // replaces the authority while
        // the base scheme stays.
        QTest::newRow("absolute path") << "http://h/a/"
                                       << "/x"
                                       << "http://h/x";
        QTest::newRow("other origin") << "http://h/a/"
                                      << "//o:1/p"
                                      << "http://o:1/p";
    }
    void resolves() {
        QFETCH(QString, base);
        QFETCH(QString, reference);
        const auto resolved = UrlComponents::parse(base)->resolved(reference);
        QVERIFY(resolved);
        QTEST(*resolved->string(), "expected");
    }
};

QTEST_GUILESS_MAIN(TestUrlComponents)
#include "tst_urlcomponents.moc"
