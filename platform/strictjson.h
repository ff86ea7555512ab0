#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <exception>
#include <optional>

namespace tavori {

// A JSON body that does not decode into the record it should: a required value is missing
// (or null), or a value has the wrong form. Its user text is fixed.
struct DecodingError : std::exception {
    enum class Kind { missing, format };
    DecodingError(Kind kind, QString path) : kind(kind), path(std::move(path)) {}
    Kind kind;
    QString path; // where in the document, for tests; never shown
    QString localizedDescription() const;
    const char* what() const noexcept override { return "decoding error"; }
};

// Decoding as strict as the platform's record decoder: required keys, exact types (no 0/1 for
// Booleans, no numbers as text, integers only as integral numbers), UUIDs only as 36-character
// hyphenated text; optional keys may be absent or null; unknown keys are ignored.
namespace json {

QJsonObject parseObject(const QByteArray& bytes);
QJsonArray parseArray(const QByteArray& bytes);

QString string(const QJsonValue& value, const QString& path);
bool boolean(const QJsonValue& value, const QString& path);
qint64 integer(const QJsonValue& value, const QString& path);
double number(const QJsonValue& value, const QString& path);
QUuid uuid(const QJsonValue& value, const QString& path);
QJsonObject object(const QJsonValue& value, const QString& path);
QJsonArray array(const QJsonValue& value, const QString& path);

QString requireString(const QJsonObject& object, const QString& key);
bool requireBool(const QJsonObject& object, const QString& key);
qint64 requireInt(const QJsonObject& object, const QString& key);
double requireDouble(const QJsonObject& object, const QString& key);
QUuid requireUuid(const QJsonObject& object, const QString& key);
QJsonObject requireObject(const QJsonObject& object, const QString& key);
QJsonArray requireArray(const QJsonObject& object, const QString& key);

std::optional<QString> optionalString(const QJsonObject& object, const QString& key);
std::optional<bool> optionalBool(const QJsonObject& object, const QString& key);
std::optional<qint64> optionalInt(const QJsonObject& object, const QString& key);
std::optional<QUuid> optionalUuid(const QJsonObject& object, const QString& key);

// 8-4-4-4-12 hex digits of either case, nothing around them.
bool isUuidText(QStringView text);
std::optional<QUuid> parseUuid(QStringView text);
// Upper-case hyphenated, the form every key and record uses.
QString uuidText(const QUuid& uuid);
QString lowerUuidText(const QUuid& uuid);

QByteArray compact(const QJsonObject& object);
QByteArray compact(const QJsonArray& array);

} // namespace json
} // namespace tavori
