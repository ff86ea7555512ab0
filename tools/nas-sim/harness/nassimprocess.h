#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tavori::nassim {

// Starts nas-sim as a child process for a test and talks to its control channel.
// Every call blocks (with a time-out) and needs no event loop.
class NasSimProcess {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Reply {
        int status = 0; // 0 when the exchange failed
        Headers headers;
        QByteArray body;
        QJsonObject json() const; // the body as an object; empty when it is not one
        QByteArray header(QByteArrayView name) const;
    };

    NasSimProcess() = default;
    ~NasSimProcess(); // stops the process
    NasSimProcess(const NasSimProcess&) = delete;
    NasSimProcess& operator=(const NasSimProcess&) = delete;

    // The nas-sim binary: $TAVORI_NAS_SIM when set, else the one this build made.
    static QString program();

    // Runs nas-sim with these arguments and waits for its ready line; false (with the reason
    // in `error`) when it exits or says nothing within the time-out.
    bool start(const QStringList& arguments = {}, QString* error = nullptr, int timeoutMs = 10000);
    void stop();
    bool running() const;
    qint64 processId() const { return process_ ? process_->processId() : 0; }

    quint16 apiPort() const { return api_; }
    quint16 altPort() const { return alt_; }
    quint16 rtspPort() const { return rtsp_; }
    quint16 controlPort() const { return control_; }
    QString token() const { return token_; }
    QString basePath() const { return base_; } // "" when served at the root
    QString apiBase() const;                   // "http://127.0.0.1:<api>" + base path, no trailing "/"
    QString altBase() const;                   // the same on the second origin
    QString rtspBase() const;                  // "rtsp://127.0.0.1:<rtsp>"

    // One control call; `path` as in the README, e.g. "/faults".
    Reply control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) const;

    // Shortcuts over control(); they return the reply's JSON (or the fault id).
    QJsonObject state() const;
    QJsonArray requests(qint64 since = 0) const;
    void clearLog() const;
    int addFault(const QJsonObject& fault) const;
    void clearFaults() const;
    void setRevision(qint64 revision) const;
    void reset() const;
    Reply putCamera(const QString& id, const QJsonObject& fields) const;
    Reply removeCamera(const QString& id) const;
    Reply stream(const QString& name, const QString& action) const; // stall, drop, resume

    // A plain HTTP/1.1 exchange with one of the simulator's ports (or any local port).
    static Reply send(quint16 port, const QByteArray& method, const QByteArray& target,
                      const Headers& headers = {}, const QByteArray& body = {}, int timeoutMs = 10000);

    // First header of a logged request with this name (case-insensitive); none when absent.
    static std::optional<QString> loggedHeader(const QJsonObject& request, const QString& name);

private:
    std::unique_ptr<QProcess> process_;
    quint16 api_ = 0, alt_ = 0, rtsp_ = 0, control_ = 0;
    QString token_, base_;
};

} // namespace tavori::nassim
