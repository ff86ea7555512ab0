#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>

namespace tavori::json {

// Qt writes object members sorted by name; our records are written in their declared order.
// Each member's value is already JSON text (from `valueText` or a number).
using OrderedMembers = QList<QPair<const char*, QByteArray>>;

// One value as compact JSON, escaped as QJsonDocument escapes it.
QByteArray valueText(const QJsonValue& value);
// A compact JSON object with the members in the order given.
QByteArray orderedObject(const OrderedMembers& members);

} // namespace tavori::json
