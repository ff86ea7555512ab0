#pragma once

#include <QJsonArray>
#include <QList>
#include <QSize>
#include <QString>

#include <memory>

namespace tavori::nassim {

struct Mount {
    QString name; // served at "/" + name
    bool preview; // the smaller picture size
};

// Test-pattern cameras over RTSP: one H.264 mount per stream name, shared by all its
// viewers, behind the same Basic credentials as the API.
class RtspCameras {
public:
    enum class Action { stall, drop, resume };

    RtspCameras(quint16 port, QSize size, QSize previewSize, int fps);
    ~RtspCameras();
    RtspCameras(const RtspCameras&) = delete;
    RtspCameras& operator=(const RtspCameras&) = delete;

    void start(); // throws ConfigError
    quint16 port() const;

    // Empty user and password, or open, serve without authentication.
    void setCredentials(bool open, const QString& user, const QString& password);
    void setMounts(const QList<Mount>& mounts);
    bool control(const QString& name, Action action); // false when no such mount
    void resumeAll();
    QJsonArray status() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tavori::nassim
