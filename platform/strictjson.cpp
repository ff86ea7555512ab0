/*
 * Decodes JSON bodies into typed values under strict checks, and turns every failed check into a
 * DecodingError of kind missing or format that carries the key or path. Callers parse bytes with
 * parseObject or parseArray, then read fields through the require* calls or the optional* calls. A
 * require* call treats an absent or null key as missing before it checks the type. An optional*
 * call gives none for an absent or null key but still rejects a present value of the wrong type.
 * The UUID helpers check the exact 36-character text before QUuid sees it, and compact writes
 * objects and arrays back without white space.
 */
#include "platform/strictjson.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <limits>

namespace tavori {

// The text depends only on the kind; the path never appears in it.
QString DecodingError::localizedDescription() const {
    return kind == Kind::missing ? QStringLiteral("未能读取数据，因为数据缺失。")
                                 : QStringLiteral("未能读取数据，因为它的格式不正确。");
}

namespace json {

namespace {

// Being [[noreturn]], these let each checker go on after a failed test without a return value; a
// failure of a whole document carries an empty path.
[[noreturn]] void missing(const QString& path) {
    throw DecodingError(DecodingError::Kind::missing, path);
}
[[noreturn]] void format(const QString& path) {
    throw DecodingError(DecodingError::Kind::format, path);
}

// A parse error and a document that parsed to nothing are both format errors with an empty path.
QJsonDocument parse(const QByteArray& bytes) {
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        format(QString());
    return document;
}

// An absent key and an explicit null are both missing, so a required key given as null throws
// missing rather than format.
QJsonValue required(const QJsonObject& object, const QString& key) {
    const auto it = object.constFind(key);
    if (it == object.constEnd() || it->isNull())
        missing(key);
    return *it;
}

// For optional keys, absent, null and undefined all read as not given, so a key written as null
// yields none instead of an error.
bool absent(const QJsonObject& object, const QString& key) {
    const auto it = object.constFind(key);
    return it == object.constEnd() || it->isNull() || it->isUndefined();
}

} // namespace

QJsonObject parseObject(const QByteArray& bytes) {
    const QJsonDocument document = parse(bytes);
    if (!document.isObject())
        format(QString());
    return document.object();
}

QJsonArray parseArray(const QByteArray& bytes) {
    const QJsonDocument document = parse(bytes);
    if (!document.isArray())
        format(QString());
    return document.array();
}

// Every checker tests null and undefined before the type: a null value is missing, while a number
// where text is expected is format.
QString string(const QJsonValue& value, const QString& path) {
    if (value.isNull() || value.isUndefined())
        missing(path);
    if (!value.isString())
        format(path);
    return value.toString();
}

bool boolean(const QJsonValue& value, const QString& path) {
    if (value.isNull() || value.isUndefined())
        missing(path);
    if (!value.isBool())
        format(path);
    return value.toBool();
}

qint64 integer(const QJsonValue& value, const QString& path) {
    if (value.isNull() || value.isUndefined())
        missing(path);
    if (!value.isDouble())
        format(path);
    // toInteger gives back its default for a fraction or a value out of range.
    const qint64 low = value.toInteger(std::numeric_limits<qint64>::min());
    const qint64 high = value.toInteger(std::numeric_limits<qint64>::max());
    // Equal results mean the double was integral and in range: 3.0 gives 3 both times, while 2.5
    // gives the minimum and then the maximum, so it is a format error.
    if (low != high)
        format(path);
    return low;
}

double number(const QJsonValue& value, const QString& path) {
    if (value.isNull() || value.isUndefined())
        missing(path);
    if (!value.isDouble())
        format(path);
    return value.toDouble();
}

// Going through string first makes null missing and any non-text a format error; text of the wrong
// shape is also format.
QUuid uuid(const QJsonValue& value, const QString& path) {
    const auto parsed = parseUuid(string(value, path));
    if (!parsed)
        format(path);
    return *parsed;
}

QJsonObject object(const QJsonValue& value, const QString& path) {
    if (value.isNull() || value.isUndefined())
        missing(path);
    if (!value.isObject())
        format(path);
    return value.toObject();
}

QJsonArray array(const QJsonValue& value, const QString& path) {
    if (value.isNull() || value.isUndefined())
        missing(path);
    if (!value.isArray())
        format(path);
    return value.toArray();
}

// The key itself is the path of any error, so a failure inside a nested object reports only the
// innermost key.
QString requireString(const QJsonObject& o, const QString& key) {
    return string(required(o, key), key);
}
bool requireBool(const QJsonObject& o, const QString& key) {
    return boolean(required(o, key), key);
}
qint64 requireInt(const QJsonObject& o, const QString& key) {
    return integer(required(o, key), key);
}
double requireDouble(const QJsonObject& o, const QString& key) {
    return number(required(o, key), key);
}
QUuid requireUuid(const QJsonObject& o, const QString& key) {
    return uuid(required(o, key), key);
}
QJsonObject requireObject(const QJsonObject& o, const QString& key) {
    return object(required(o, key), key);
}
QJsonArray requireArray(const QJsonObject& o, const QString& key) {
    return array(required(o, key), key);
}

// A present value takes the same type check as the required form, so 5 under a string key still
// throws format.
std::optional<QString> optionalString(const QJsonObject& o, const QString& key) {
    if (absent(o, key))
        return std::nullopt;
    return string(o.value(key), key);
}

std::optional<bool> optionalBool(const QJsonObject& o, const QString& key) {
    if (absent(o, key))
        return std::nullopt;
    return boolean(o.value(key), key);
}

std::optional<qint64> optionalInt(const QJsonObject& o, const QString& key) {
    if (absent(o, key))
        return std::nullopt;
    return integer(o.value(key), key);
}

std::optional<QUuid> optionalUuid(const QJsonObject& o, const QString& key) {
    if (absent(o, key))
        return std::nullopt;
    return uuid(o.value(key), key);
}

// The checks run position by position: hyphens at 8, 13, 18 and 23 and hex digits elsewhere.
// Braces make the length 38, and surrounding spaces change the length or a position, so both fail.
bool isUuidText(QStringView text) {
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-'))
                return false;
        } else if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                     (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                     (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
            return false;
        }
    }
    return true;
}

// The shape check comes first because QUuid::fromString on its own also accepts the braced form.
std::optional<QUuid> parseUuid(QStringView text) {
    if (!isUuidText(text))
        return std::nullopt;
    return QUuid::fromString(text);
}

QString uuidText(const QUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

// Gives the same digits as uuidText, in lower case.
QString lowerUuidText(const QUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toLower();
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace json
} // namespace tavori
