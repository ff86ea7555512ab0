#pragma once

// A session bus and a real gnome-keyring of the test's own, so that the test may lock the login
// keyring without touching the keyring other tests share. Whether the keyring's unlock prompt
// can be shown is the bus's choice: without a display in the bus's activation environment the
// prompter cannot start and every prompt ends dismissed, as when the user refuses it; with one,
// the prompt stays open on that display until it is answered, which no test does.
// Start it before anything in the process talks to D-Bus: libsecret keeps its first bus.
#include "childlifetime.h"
#include "secretcollections.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace privatekeyring {

inline QDBusMessage secretCall(const QString& method, const QVariantList& arguments) {
    // Never started by the call: the bus would start a keyring of its own, locked and empty,
    // that could win the name from the one the test starts.
    return secretcollections::call(method, arguments, false);
}

class Keyring {
public:
    static constexpr const char* password = "tavori-test";

    // Starts the bus and an unlocked login keyring; DBUS_SESSION_BUS_ADDRESS then names it.
    bool start(bool promptCanShow) {
        if (!startBus(promptCanShow))
            return false;
        daemon_.setProgram(QStringLiteral("gnome-keyring-daemon"));
        daemon_.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                              QStringLiteral("--components=secrets")});
        daemon_.setProcessEnvironment(environment_);
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tavori::nassim::bindToTest(daemon_);
        daemon_.start();
        if (!daemon_.waitForStarted(10000))
            return false;
        daemon_.write(password);
        daemon_.waitForBytesWritten(10000);
        daemon_.closeWriteChannel();
        // The keyring answers once it owns its name and its login collection is the default.
        for (int i = 0; i < 600; ++i) {
            if (!defaultCollection().isEmpty())
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // Starts the bus alone, for a Secret Service of the test's own; without `activation` it
    // starts no service on demand either, so nothing at all answers for the Secret Service.
    bool startBus(bool promptCanShow, bool activation = true) {
        if (!folder_.isValid())
            return false;
        for (const char* sub : {"data", "config", "run"})
            if (!QDir(folder_.path()).mkpath(QLatin1String(sub)))
                return false;
        QFile::setPermissions(folder_.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile config(folder_.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" +
                     folder_.path().toUtf8() + "</listen><auth>EXTERNAL</auth>" +
                     (activation ? QByteArray("<standard_session_servicedirs/>") : QByteArray()) +
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), folder_.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder_.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder_.filePath(QStringLiteral("run")));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
        if (!promptCanShow) {
            environment.remove(QStringLiteral("DISPLAY"));
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        }
        bus_.setProgram(QStringLiteral("dbus-daemon"));
        bus_.setArguments({QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                           QStringLiteral("--config-file=") + config.fileName()});
        bus_.setProcessEnvironment(environment);
        bus_.setProcessChannelMode(QProcess::SeparateChannels);
        tavori::nassim::bindToTest(bus_);
        bus_.start();
        if (!bus_.waitForStarted(10000))
            return false;
        while (!bus_.canReadLine() && bus_.waitForReadyRead(10000)) {
        }
        const QByteArray address = bus_.readLine().trimmed();
        if (address.isEmpty())
            return false;

        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address));
        environment_ = environment;
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        return true;
    }

    ~Keyring() {
        tavori::nassim::endProcessGroup(daemon_);
        tavori::nassim::endProcessGroup(bus_);
    }

    static QString defaultCollection() {
        return secretcollections::forAlias(QStringLiteral("default"), false);
    }

    // Locks the login keyring, as a session that logged in without its password finds it.
    static bool lock() {
        const QString collection = defaultCollection();
        if (collection.isEmpty())
            return false;
        const QDBusMessage reply =
            secretCall(QStringLiteral("Lock"),
                       {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})});
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    // Unlocks it with its password and no prompt, through gnome-keyring's own interface for that.
    static bool unlock() {
        const QString collection = defaultCollection();
        const QDBusMessage session =
            secretCall(QStringLiteral("OpenSession"),
                       {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (collection.isEmpty() || session.type() != QDBusMessage::ReplyMessage ||
            session.arguments().size() < 2)
            return false;
        const QDBusObjectPath sessionPath = qvariant_cast<QDBusObjectPath>(session.arguments().at(1));
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"));
        message.setAutoStartService(false);
        QDBusArgument secret;
        secret.beginStructure();
        secret << sessionPath << QByteArray() << QByteArray(password) << QStringLiteral("text/plain");
        secret.endStructure();
        message.setArguments({QVariant::fromValue(QDBusObjectPath(collection)), QVariant::fromValue(secret)});
        return QDBusConnection::sessionBus().call(message).type() == QDBusMessage::ReplyMessage;
    }

private:
    QTemporaryDir folder_;
    QProcess bus_;
    QProcess daemon_;
    QProcessEnvironment environment_;
};

} // namespace privatekeyring
