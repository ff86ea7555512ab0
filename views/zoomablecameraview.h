#pragma once

#include "platform/clock.h"
#include "playback/cameraplayback.h"

#include <QMarginsF>
#include <QPointer>
#include <QQuickItem>

namespace tavori {

class VideoHostView;

// One player's picture fitted into the view, with zoom from 1x to 6x as a scale of the host
// (the surface keeps its fitted size), panning while zoomed, a double tap back to 1x and a
// single tap reported once the double tap is ruled out.
class ZoomableCameraView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(tavori::CameraPlayback* playback READ playback WRITE setPlayback NOTIFY playbackChanged)
    Q_PROPERTY(int resetRevision READ resetRevision WRITE setResetRevision NOTIFY resetRevisionChanged)
    Q_PROPERTY(qreal zoomScale READ zoomScale NOTIFY accessibleValueChanged)
    Q_PROPERTY(QString accessibleLabel READ accessibleLabel CONSTANT)
    Q_PROPERTY(QString accessibleValue READ accessibleValue NOTIFY accessibleValueChanged)

public:
    static constexpr qreal minimumZoom = 1;
    static constexpr qreal maximumZoom = 6;

    explicit ZoomableCameraView(QQuickItem* parent = nullptr, std::shared_ptr<Clock> clock = Clock::system());
    ~ZoomableCameraView() override;

    CameraPlayback* playback() const { return playback_; }
    void setPlayback(CameraPlayback* player);
    int resetRevision() const { return resetRevision_; }
    void setResetRevision(int revision);

    qreal zoomScale() const { return zoom_; }
    QString accessibleLabel() const;
    QString accessibleValue() const;
    VideoHostView* videoHost() const { return videoHost_; }
    QPointF contentOffset() const { return offset_; }
    QMarginsF contentInsets() const { return insets_; }

    // Zooms about a point of the view, within 1x to 6x.
    Q_INVOKABLE void zoomAbout(qreal scale, QPointF anchor);
    Q_INVOKABLE void resetZoom();

signals:
    void playbackChanged();
    void resetRevisionChanged();
    void accessibleValueChanged();
    // The zoom after every change, delivered one event-loop turn later.
    void zoomed(qreal scale);
    void tapped();

protected:
    void updatePolish() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void touchEvent(QTouchEvent* event) override;
    bool event(QEvent* event) override;

private:
    void centre();
    void publishZoom();
    void applyContent();
    void panBy(QPointF delta);
    void cancelPendingTap();

    std::shared_ptr<Clock> clock_;
    VideoHostView* videoHost_;
    QPointer<CameraPlayback> playback_;
    QMetaObject::Connection dimensionsConnection_;
    QSizeF viewport_;
    QSizeF videoSize_;
    QSizeF fitted_;
    qreal zoom_ = 1;
    QPointF offset_;
    QMarginsF insets_;
    int resetRevision_ = 0;
    bool updatingLayout_ = false;

    QPointF pressPosition_;
    QPointF lastPosition_;
    bool dragged_ = false;
    bool doubleClicked_ = false;
    Scheduler::TimerId pendingTap_ = 0;
    qreal pinchStartZoom_ = 1;
    qreal pinchStartDistance_ = 0;
    QPointF pinchLastCentre_;
};

} // namespace tavori
