/*
 * Data-driven checks of the text helpers: each test slot runs once per row that its matching _data
 * slot adds, and compares the helper's result with the row's expected column. The rows fix which
 * Unicode characters count as trimmable whitespace or as a line break, and that counting goes by
 * user-perceived characters rather than code units.
 */
#include "platform/textrules.h"

#include <QTest>

using namespace tavori;

// QtTest runs each slot X once per row that the slot X_data adds, and QFETCH and QTEST read the
// columns by the names given to addColumn.
class TestTextRules : public QObject {
    Q_OBJECT

private slots:
    void trims_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // ASCII blanks, tabs, CR and LF go from both ends while the inner blank between a and b
        // stays.
        QTest::newRow("ascii") << " \t\n a b \r\n"
                               << "a b";
        // Unicode spaces beyond ASCII are trimmed as well: ideographic space, no-break space, next
        // line and the line and paragraph separators.
        QTest::newRow("ideographic space") << QStringLiteral("\u3000名称\u3000") << "名称";
        QTest::newRow("no-break space") << QStringLiteral("\u00A0x\u00A0") << "x";
        QTest::newRow("next line and separators") << QStringLiteral("\u0085\u2028x\u2029") << "x";
        // Zero width space is not whitespace here, so the text comes back unchanged.
        QTest::newRow("zero width space stays") << QStringLiteral("\u200Bx") << QStringLiteral("\u200Bx");
    }
    void trims() {
        QFETCH(QString, text);
        QTEST(text::trimmed(text), "expected");
    }

    void countsUserPerceivedCharacters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("count");
        QTest::newRow("empty") << QString() << qsizetype(0);
        QTest::newRow("cjk") << QStringLiteral("家庭监控") << qsizetype(4);
        // A family joined by zero width joiners is several code points but counts as one, as do a
        // pair of regional indicators, a letter with a combining accent and CR followed by LF.
        QTest::newRow("zwj family") << QStringLiteral("👨‍👩‍👧‍👦") << qsizetype(1);
        QTest::newRow("flag") << QStringLiteral("🇨🇳") << qsizetype(1);
        QTest::newRow("combining") << QStringLiteral("e\u0301") << qsizetype(1);
        QTest::newRow("crlf") << QStringLiteral("\r\n") << qsizetype(1);
        // Eighty copies count 80, so clusters are not merged across copies and long text is
        // counted in full.
        QTest::newRow("80 families") << QStringLiteral("👨‍👩‍👧‍👦").repeated(80)
                                     << qsizetype(80);
    }
    void countsUserPerceivedCharacters() {
        QFETCH(QString, text);
        QTEST(text::characterCount(text), "count");
    }

    void findsWhitespaceAndLineBreaks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("whitespace");
        QTest::addColumn<bool>("lineBreak");
        QTest::newRow("none") << "cam_1" << false << false;
        QTest::newRow("blank") << "a b" << true << false;
        // Ideographic space is whitespace but no line break.
        QTest::newRow("ideographic") << QStringLiteral("a\u3000b") << true << false;
        // Every line break is also whitespace; CR, vertical tab and the line separator count as
        // breaks.
        QTest::newRow("carriage return") << "a\rb" << true << true;
        QTest::newRow("vertical tab") << "a\vb" << true << true;
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << true << true;
        QTest::newRow("tab is no break") << "a\tb" << true << false;
    }
    void findsWhitespaceAndLineBreaks() {
        QFETCH(QString, text);
        // Both predicates are checked on the same text, so each row fixes the pair.
        QTEST(text::containsWhitespace(text), "whitespace");
        QTEST(text::containsLineBreak(text), "lineBreak");
    }
};

QTEST_GUILESS_MAIN(TestTextRules)
#include "tst_textrules.moc"
