/*
 * Tests the strict JSON readers: parseObject followed by one typed required or optional read of
 * member "v". Each failure is sorted into DecodingError's missing or format kind. A data table
 * pairs each body and field type with the expected outcome. decoding turns any caught
 * DecodingError into the same words, so the two compare directly. Further tests pin the fixed
 * error descriptions, the upper- and lower-case UUID texts and compact output.
 */
#include "platform/strictjson.h"

#include <QTest>

using namespace tavori;

Q_DECLARE_METATYPE(DecodingError::Kind)

namespace {

// Chooses which reader decoding applies to member "v".
enum class Field { string, boolean, integer, uuid, optionalUuid };

} // namespace
// Lets Field serve as a column type of the data table.
Q_DECLARE_METATYPE(Field)

class StrictJsonTest : public QObject {
    Q_OBJECT

private slots:
    // Each body is an object with one member "v", read as the given type.
    void decoding_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Field>("field");
        QTest::addColumn<QString>("error"); // "", "missing" or "format"

        QTest::newRow("string") << QByteArray(R"({"v":"x"})") << Field::string << "";
        QTest::newRow("number as text") << QByteArray(R"({"v":7})") << Field::string << "format";
        QTest::newRow("absent") << QByteArray(R"({})") << Field::string << "missing";
        // For a required member, null counts as missing, not as a format error.
        QTest::newRow("null required") << QByteArray(R"({"v":null})") << Field::string << "missing";
        QTest::newRow("bool") << QByteArray(R"({"v":true})") << Field::boolean << "";
        QTest::newRow("1 as bool") << QByteArray(R"({"v":1})") << Field::boolean << "format";
        // This is 2^53 + 1, which a double cannot hold exactly, so the exact comparison in
        // decoding would fail if the value were rounded through a double.
        QTest::newRow("int") << QByteArray(R"({"v":9007199254740993})") << Field::integer << "";
        QTest::newRow("fraction") << QByteArray(R"({"v":7.5})") << Field::integer << "format";
        QTest::newRow("int as text") << QByteArray(R"({"v":"7"})") << Field::integer << "format";
        QTest::newRow("uuid lower") << QByteArray(R"({"v":"0f8fad5b-d9cb-469f-a165-70867728950e"})")
                                    << Field::uuid << "";
        // Only the hyphenated 36-character form without braces is accepted. Braces, trailing text
        // and the 32-digit form are all format errors.
        QTest::newRow("uuid braces") << QByteArray(R"({"v":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})")
                                     << Field::uuid << "format";
        QTest::newRow("uuid trailing")
            << QByteArray(R"({"v":"0f8fad5b-d9cb-469f-a165-70867728950ezz"})") << Field::uuid << "format";
        QTest::newRow("uuid 32 digits")
            << QByteArray(R"({"v":"0f8fad5bd9cb469fa16570867728950e"})") << Field::uuid << "format";
        // For the optional reader, null and absent both give no value, while a present non-string
        // is a format error.
        QTest::newRow("optional null") << QByteArray(R"({"v":null})") << Field::optionalUuid << "";
        QTest::newRow("optional absent") << QByteArray(R"({})") << Field::optionalUuid << "";
        QTest::newRow("optional wrong") << QByteArray(R"({"v":5})") << Field::optionalUuid << "format";
        QTest::newRow("not json") << QByteArray("{") << Field::string << "format";
        QTest::newRow("empty body") << QByteArray() << Field::string << "format";
        QTest::newRow("top-level array") << QByteArray("[]") << Field::string << "format";
        // Invalid UTF-8 inside a string is rejected as a format error.
        QTest::newRow("bad utf-8") << QByteArray("{\"v\":\"\xff\"}") << Field::string << "format";
    }
    void decoding() {
        QFETCH(QByteArray, body);
        QFETCH(Field, field);
        QFETCH(QString, error);
        QString got;
        try {
            const QJsonObject o = json::parseObject(body);
            const QString v = QStringLiteral("v");
            switch (field) {
            case Field::string:
                json::requireString(o, v);
                break;
            case Field::boolean:
                json::requireBool(o, v);
                break;
            case Field::integer:
                // Only the "int" row reaches this comparison; the fraction and text rows throw
                // first.
                QCOMPARE(json::requireInt(o, v), 9007199254740993LL);
                break;
            case Field::uuid:
                json::requireUuid(o, v);
                break;
            case Field::optionalUuid:
                // The optional rows that succeed carry null or no member, so the result must be
                // empty.
                QVERIFY(!json::optionalUuid(o, v));
                break;
            }
        } catch (const DecodingError& e) {
            // Any kind other than missing becomes "format", matching the table's two error words.
            got = e.kind == DecodingError::Kind::missing ? "missing" : "format";
        }
        // got stays empty when nothing threw, which is what rows without an error expect.
        QCOMPARE(got, error);
    }

    void textsAreFixed() {
        // The descriptions are compared exactly, so any change to their wording fails here.
        QCOMPARE(DecodingError(DecodingError::Kind::missing, {}).localizedDescription(),
                 QStringLiteral("未能读取数据，因为数据缺失。"));
        QCOMPARE(DecodingError(DecodingError::Kind::format, {}).localizedDescription(),
                 QStringLiteral("未能读取数据，因为它的格式不正确。"));
    }

    void uuidsAreWrittenUpperCase() {
        // Parsing accepts the lower-case form. uuidText then writes it in upper case and
        // lowerUuidText in lower case.
        const QUuid id = *json::parseUuid(u"0f8fad5b-d9cb-469f-a165-70867728950e");
        QCOMPARE(json::uuidText(id), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
        QCOMPARE(json::lowerUuidText(id), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        // compact output has no spaces between members or values.
        QCOMPARE(json::compact(QJsonObject{{"a", 1}}), QByteArray(R"({"a":1})"));
    }
};

QTEST_GUILESS_MAIN(StrictJsonTest)
#include "tst_strictjson.moc"
