#pragma once

#include "catalogstate.h"
#include "httpconnection.h"
#include "rtspcameras.h"

#include <QJsonArray>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTcpServer>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tavori::nassim {

struct SimulatorConfig {
    quint16 apiPort = 0; // 0 = any free port
    quint16 altPort = 0;
    quint16 rtspPort = 0;
    quint16 controlPort = 0;
    QString user;
    QString password;
    bool open = false;     // no authentication at all
    int authFailure = 401; // the status for missing or wrong credentials: 401 or 403
    bool challenge = true; // send WWW-Authenticate with a 401
    QString basePath;      // "" or "/nas": everything is served under it
    QString version = QStringLiteral("1.9.4");
    QString controlToken;
    qint64 revision = 0;
    QList<CatalogEntry> cameras;
    bool rtsp = true;
    QSize size{1280, 720};
    QSize previewSize{640, 360};
    int fps = 25;
    Picture picture = Picture::still;
};

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a seed file into the configuration; the command line applies on top of it.
void applySeedFile(const QString& path, SimulatorConfig& config);
void checkSeedCameras(SimulatorConfig& config);

// The NAS as the clients see it: the catalog API and the go2rtc "api" on one origin, the
// same API on a second origin (the target of cross-origin redirects), the RTSP cameras,
// and a control port through which a test plays the other clients and the faults.
class NasSimulator final : public QObject {
    Q_OBJECT
public:
    explicit NasSimulator(SimulatorConfig config, QObject* parent = nullptr);
    ~NasSimulator() override;

    // Binds every port on 127.0.0.1; throws ConfigError when one cannot be bound.
    void start();

    quint16 apiPort() const { return api_.serverPort(); }
    quint16 altPort() const { return alt_.serverPort(); }
    quint16 controlPort() const { return control_.serverPort(); }
    quint16 rtspPort() const;
    QString controlToken() const { return config_.controlToken; }
    QString readyLine() const;

private:
    struct Fault;
    struct LogEntry;

    void accept(QTcpServer& server, const QString& listener);
    void handleApi(HttpConnection* connection, const WireRequest& request, const QString& listener);
    WireAnswer apiAnswer(const WireRequest& request);
    WireAnswer catalogWrite(const WireRequest& request, const QByteArray& rest);
    WireAnswer controlAnswer(const WireRequest& request);
    WireAnswer streamControl(const WireRequest& request, const QString& rest);
    bool authorized(const WireRequest& request) const;
    std::shared_ptr<Fault> takeFault(const WireRequest& request, const QString& listener);
    QJsonArray faultsJson() const;
    void catalogChanged();
    void reset();

    SimulatorConfig config_;
    SimulatorConfig initial_; // what a reset returns to
    CatalogState catalog_;
    QTcpServer api_, alt_, control_;
    std::unique_ptr<RtspCameras> rtsp_;
    QList<std::shared_ptr<Fault>> faults_;
    QList<LogEntry> log_;
    qint64 nextSeq_ = 1;
    int nextFaultId_ = 1;
};

} // namespace tavori::nassim
