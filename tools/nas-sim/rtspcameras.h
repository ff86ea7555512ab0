#pragma once

#include <QJsonArray>
#include <QList>
#include <QSize>
#include <QString>

#include <memory>

namespace tavori::nassim {

struct Mount {
    QString name;  // served at "/" + name
    bool preview;  // the smaller picture size
    QString label; // the camera's title, written on the moving picture
};

// What the cameras show: a still red-over-blue picture that a test can read back, or a moving
// one with the camera's title and a running clock, so a person tells the cameras apart and sees
// that the video is live.
enum class Picture { still, moving };

// Test-pattern cameras over RTSP: one H.264 mount per stream name, shared by all its
// viewers, behind the same Basic credentials as the API.
class RtspCameras {
public:
    enum class Action { stall, drop, resume };

    RtspCameras(quint16 port, QSize size, QSize previewSize, int fps, Picture picture = Picture::still);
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
