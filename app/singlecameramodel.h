#pragma once

#include "playback/cameraplayback.h"

#include "app/scenephase.h"

#include "core/monitorrecords.h"
#include "platform/strictjson.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

namespace tavori {

class MonitorCoordinator;
class MonitorStore;

// One camera over the whole window in landscape, with zoom and controls that a tap shows or hides.
class SingleCameraModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString cameraID READ cameraID CONSTANT)
    Q_PROPERTY(bool hasCamera READ hasCamera NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(tavori::CameraPlayback* player READ player NOTIFY changed)
    Q_PROPERTY(QString fallbackText READ fallbackText NOTIFY changed)
    Q_PROPERTY(double zoom READ zoom NOTIFY zoomChanged)
    Q_PROPERTY(QString zoomText READ zoomText NOTIFY zoomChanged)
    Q_PROPERTY(int resetRevision READ resetRevision NOTIFY resetRevisionChanged)
    Q_PROPERTY(bool controlsVisible READ controlsVisible NOTIFY controlsVisibleChanged)
    // Whether the last change of the controls fades (a tap) or not (the accessibility action).
    Q_PROPERTY(bool controlsAnimated READ controlsAnimated NOTIFY controlsAnimatedChanged)
    Q_PROPERTY(QString requestID READ requestID NOTIFY changed)

public:
    SingleCameraModel(MonitorStore& store, MonitorCoordinator& coordinator, QUuid cameraID,
                      StreamQuality quality, QObject* parent = nullptr);

    QUuid cameraUuid() const { return cameraID_; }
    QString cameraID() const { return json::uuidText(cameraID_); }
    std::optional<CameraSource> camera() const;
    bool hasCamera() const { return camera().has_value(); }
    QString title() const;
    CameraPlayback* player() const;
    QString fallbackText() const;
    double zoom() const { return zoom_; }
    QString zoomText() const;
    int resetRevision() const { return resetRevision_; }
    bool controlsVisible() const { return controlsVisible_; }
    bool controlsAnimated() const { return controlsAnimated_; }
    QString requestID() const;

    void setScenePhase(ScenePhase phase);
    // When the screen is shown: landscape, then the configuration task.
    void appear();

    Q_INVOKABLE void close() { emit closeRequested(); }
    Q_INVOKABLE void toggleStream();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void resetZoom();
    Q_INVOKABLE void reportZoom(double zoom);
    Q_INVOKABLE void toggleControls(bool animated = true);
    // The window's size changed: a window wider than high needs no rotation hint.
    Q_INVOKABLE void sizeChanged(double width, double height);

signals:
    void changed();
    void zoomChanged();
    void resetRevisionChanged();
    void controlsVisibleChanged();
    void controlsAnimatedChanged();
    void closeRequested();

private:
    void refresh();

    MonitorStore& store_;
    MonitorCoordinator& coordinator_;
    QUuid cameraID_;
    StreamQuality quality_;
    ScenePhase scenePhase_ = ScenePhase::active;
    bool shown_ = false;
    double zoom_ = 1;
    int resetRevision_ = 0;
    bool controlsVisible_ = true;
    bool controlsAnimated_ = true;
    QString requestID_;
    QPointer<CameraPlayback> player_;
    bool hadCamera_ = false;
    quint64 generation_ = 0;
};

} // namespace tavori
