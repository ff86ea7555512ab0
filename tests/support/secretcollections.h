#pragma once

// Where the session's Secret Service keeps an item, asked over D-Bus directly rather than through
// the library the stores write with.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QStringList>

namespace secretcollections {

// `autoStart` off: a call never has the bus start a Secret Service that is not running.
inline QDBusMessage call(const QString& method, const QVariantList& arguments, bool autoStart = true) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), method);
    message.setArguments(arguments);
    message.setAutoStartService(autoStart);
    return QDBusConnection::sessionBus().call(message);
}

// The object path of the collection behind an alias ("default", "session"); empty when unset.
inline QString forAlias(const QString& alias, bool autoStart = true) {
    const QDBusMessage reply = call(QStringLiteral("ReadAlias"), {alias}, autoStart);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    return path == QLatin1String("/") ? QString() : path;
}

// The collections holding the items whose attributes include these, one entry per item.
inline QStringList holding(const QMap<QString, QString>& attributes) {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const QDBusMessage reply = call(QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    QStringList collections;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {QStringLiteral("error: ") + reply.errorMessage()};
    for (const QVariant& list : reply.arguments()) {
        for (const QDBusObjectPath& item : qdbus_cast<QList<QDBusObjectPath>>(list)) {
            // An item's path is its collection's path with one more element.
            const QString path = item.path();
            collections.append(path.left(path.lastIndexOf(u'/')));
        }
    }
    return collections;
}

} // namespace secretcollections
