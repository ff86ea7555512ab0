#include "app/singleinstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tavori {

namespace {

// The primary's answer once it has asked its window to come up.
const QByteArray answerLine = QByteArrayLiteral("ok\n");
// A token is a few dozen bytes; a peer that sends more without a line end is not a start of ours.
constexpr qint64 requestLimit = 4096;

int remainingMs(const QDeadlineTimer& deadline) {
    return int(qMax<qint64>(0, deadline.remainingTime()));
}

} // namespace

SingleInstance::SingleInstance(const QString& settingsFile, QObject* parent) : QObject(parent) {
    // The user's own runtime folder (mode 0700): no other user can take the name or hear the token.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return;
    const QString name = nameFor(settingsFile);
    lockPath_ = QDir(folder).filePath(name + QStringLiteral(".lock"));
    socketPath_ = QDir(folder).filePath(name);
}

SingleInstance::~SingleInstance() {
    stopListening();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

QString SingleInstance::nameFor(const QString& settingsFile) {
    const QFileInfo file(settingsFile);
    // The file itself may not exist yet (a first start), its folder usually does.
    QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        folder = QDir::cleanPath(file.absolutePath());
    const QByteArray path = QDir(folder).filePath(file.fileName()).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(32);
    return QStringLiteral("tavori-") + QString::fromLatin1(digest);
}

SingleInstance::Role SingleInstance::start(const QByteArray& activationToken,
                                           std::chrono::milliseconds patience) {
    // Without a private runtime folder there is no safe place for the lock: run as before.
    if (lockPath_.isEmpty())
        return Role::Primary;
    const QDeadlineTimer deadline(patience);
    do {
        if (tryLock()) {
            listen();
            return Role::Primary;
        }
        // The holder may still be starting (not yet listening) or ending (no longer listening):
        // ask again until it answers or lets the lock go.
        QLocalSocket socket;
        socket.connectToServer(socketPath_);
        if (socket.waitForConnected(qMin(remainingMs(deadline), 1000))) {
            socket.write(activationToken + '\n');
            // The primary answers from its event loop, which a start of its own may still delay.
            while (!socket.canReadLine() && socket.waitForReadyRead(remainingMs(deadline))) {
            }
            if (socket.canReadLine() && socket.readLine() == answerLine)
                return Role::HandedOver;
        }
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return Role::Unreachable;
}

void SingleInstance::stopListening() {
    if (!server_)
        return;
    server_->close();
    delete server_;
    server_ = nullptr;
}

bool SingleInstance::tryLock() {
    const QByteArray path = QFile::encodeName(lockPath_);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool SingleInstance::listen() {
    // A socket file left by a primary that crashed: the lock says no one else serves it now.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection())
            answer(socket);
    });
    return server_->listen(socketPath_);
}

void SingleInstance::answer(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    const auto read = [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > requestLimit)
                socket->abort();
            return;
        }
        const QByteArray token = socket->readLine(requestLimit).trimmed();
        socket->write(answerLine);
        socket->disconnectFromServer();
        emit activationRequested(token);
    };
    connect(socket, &QLocalSocket::readyRead, socket, read);
    read();
}

} // namespace tavori
