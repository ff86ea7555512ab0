#include "platform/orderedjson.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tavori::json {

QByteArray valueText(const QJsonValue& value) {
    // A one-element array is the simplest way to get QJsonDocument's writing of a lone value.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray orderedObject(const OrderedMembers& members) {
    QByteArray out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1)
            out += ',';
        out += valueText(QString::fromLatin1(name));
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

} // namespace tavori::json
