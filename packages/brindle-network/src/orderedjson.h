#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QPair>

namespace brindle::network::detail {

// Qt writes object members sorted by name; our records are written in their declared order.
inline QByteArray jsonValue(const QJsonValue& value) {
    QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

inline QByteArray jsonObject(const QList<QPair<const char*, QByteArray>>& members) {
    QByteArray out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1)
            out += ',';
        out += jsonValue(QString::fromLatin1(name));
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

} // namespace brindle::network::detail
