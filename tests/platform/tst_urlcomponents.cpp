#include "platform/urlcomponents.h"

#include <QTest>

using tavori::UrlComponents;

class TestUrlComponents : public QObject {
    Q_OBJECT

private slots:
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
        QTest::newRow("escaped @") << "rtsp://a%40b:c%40d@h"
                                   << "rtsp"
                                   << "a%40b"
                                   << "c%40d"
                                   << "h"
                                   << "-"
                                   << ""
                                   << "-";
        QTest::newRow("empty password") << "http://admin:@nas"
                                        << "http"
                                        << "admin"
                                        << ""
                                        << "nas"
                                        << "-"
                                        << ""
                                        << "-";
        QTest::newRow("empty port") << "http://h:/x"
                                    << "http"
                                    << "-"
                                    << "-"
                                    << "h"
                                    << "-"
                                    << "/x"
                                    << "-";
        QTest::newRow("ipv6") << "http://[fe80::1%25eth0]:80/"
                              << "http"
                              << "-"
                              << "-"
                              << "[fe80::1%25eth0]"
                              << "80"
                              << "/"
                              << "-";
        QTest::newRow("empty query") << "http://h?"
                                     << "http"
                                     << "-"
                                     << "-"
                                     << "h"
                                     << "-"
                                     << ""
                                     << "";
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
        QTEST(c->percentEncodedPath, "path");
        QTEST(show(c->percentEncodedQuery), "query");
    }

    void refusesOutsideTheGrammar_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("blank in path") << "http://h/a b";
        QTest::newRow("non-ascii path") << "http://h/摄像头";
        QTest::newRow("idn host") << "http://例子.cn";
        QTest::newRow("bad escape") << "http://h/%zz";
        QTest::newRow("short escape") << "http://h/%4";
        QTest::newRow("letters in port") << "http://h:80a";
        QTest::newRow("bad scheme") << "1http://h";
        QTest::newRow("brace") << "http://h/{x}";
        QTest::newRow("unclosed ipv6") << "http://[::1";
        QTest::newRow("backslash") << "http://h\\x";
        QTest::newRow("two @") << "rtsp://a:c@d@h";
    }
    void refusesOutsideTheGrammar() {
        QFETCH(QString, text);
        QVERIFY(!UrlComponents::parse(text));
    }

    void decodesUserInformation() {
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
        QTest::newRow("reserved") << "a:b"
                                  << "p@ss/w%d"
                                  << "rtsp://a%3Ab:p%40ss%2Fw%25d@h:554/s";
        QTest::newRow("sub-delims stay") << "u"
                                         << "!$&'()*+,;="
                                         << "rtsp://u:!$&'()*+,;=@h:554/s";
        QTest::newRow("utf-8") << "用户"
                               << "密"
                               << "rtsp://%E7%94%A8%E6%88%B7:%E5%AF%86@h:554/s";
    }
    void rendersWithEncodedCredentials() {
        QFETCH(QString, user);
        QFETCH(QString, password);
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
        QCOMPARE(UrlComponents::parse(u"http://h:01987")->string(), QStringLiteral("http://h:1987"));
        QCOMPARE(UrlComponents::parse(u"http://h:")->string(), QStringLiteral("http://h"));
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
        QTest::newRow("without slash") << "http://h/nas"
                                       << "api"
                                       << "http://h/api";
        QTest::newRow("dot segments") << "http://h/a/b/"
                                      << "../c/./d"
                                      << "http://h/a/c/d";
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
