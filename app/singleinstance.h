#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

namespace tavori {

// One running program per settings file. The first start takes a lock beside a local socket in
// the user's runtime folder, both named after the settings file's path; a later start on the same
// file hands its activation token to the running one over that socket and ends. The kernel drops
// the lock when its holder dies, so a crash leaves nothing that keeps the next start out.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Role {
        // This process runs the program for the settings file.
        Primary,
        // The running program took the request to come to the front; this one ends.
        HandedOver,
        // Another process holds the lock and does not answer.
        Unreachable,
    };

    explicit SingleInstance(const QString& settingsFile, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The lock and socket name for a settings file; the same for every spelling of its path.
    static QString nameFor(const QString& settingsFile);

    // Becomes the primary, or hands `activationToken` to the primary and waits for its answer.
    Role start(const QByteArray& activationToken,
               std::chrono::milliseconds patience = std::chrono::seconds(30));
    // A primary stops answering (at the end of its event loop); the lock stays until the process ends.
    void stopListening();

signals:
    // A later start asks for the window, with the token its launcher gave it (may be empty).
    void activationRequested(const QByteArray& token);

private:
    bool tryLock();
    bool listen();
    void answer(QLocalSocket* socket);

    QString lockPath_;
    QString socketPath_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};

} // namespace tavori
