/*
 * Shows one player's picture in a child VideoHostView sized to the video fitted in the view and
 * scaled by zoom_. Layout runs in updatePolish, which playback, reset revision, geometry and
 * dimension changes request; a new view or video size goes back to 1x. offset_ is the scroll into
 * the scaled content, insets_ centre content smaller than the view, and applyContent clamps the
 * offset and moves the host to -offset_. Wheel, drag, two-finger touch and native zoom feed
 * zoomAbout and panBy; a single tap is reported by a Clock timer after the double-click interval.
 */
#include "views/zoomablecameraview.h"

#include "core/fittedgeometry.h"
#include "playback/cameraplayback.h"
#include "playback/videohostview.h"

#include <QGuiApplication>
#include <QNativeGestureEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tavori {

namespace {

// A tap that moves further than this is a drag.
constexpr qreal tapSlop = 8;

} // namespace

ZoomableCameraView::ZoomableCameraView(QQuickItem* parent, std::shared_ptr<Clock> clock)
    : QQuickItem(parent), clock_(std::move(clock)), videoHost_(new VideoHostView(this)) {
    setObjectName(QStringLiteral("singleCamera.video"));
    setClip(true);
    setFlag(ItemHasContents, false);
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptTouchEvents(true);
    // Scaling about the top-left keeps the host's position equal to -offset_ at every zoom.
    videoHost_->setTransformOrigin(QQuickItem::TopLeft);
    // At 1x over the whole window the picture needs no framebuffer of its own on the way.
    videoHost_->setDrawsIntoWindow(true);
}

ZoomableCameraView::~ZoomableCameraView() {
    cancelPendingTap();
    videoHost_->unbind();
}

QString ZoomableCameraView::accessibleLabel() const {
    return QStringLiteral("摄像头画面，可双指缩放，放大后拖动查看，双击复位");
}

QString ZoomableCameraView::accessibleValue() const {
    // e.g. zoom 2.5 gives "250%".
    return QString::number(std::lround(zoom_ * 100)) + QLatin1Char('%');
}

void ZoomableCameraView::setPlayback(CameraPlayback* player) {
    // Also rebinds when the same player shows on another host, so setting it again brings the
    // picture back here.
    if (playback_ != player || (player && player->hostView() != videoHost_)) {
        const bool changed = playback_ != player;
        QObject::disconnect(dimensionsConnection_);
        videoHost_->bind(player);
        playback_ = player;
        // An empty viewport_ makes the next updatePolish redo the full layout at 1x.
        viewport_ = QSizeF();
        if (player)
            dimensionsConnection_ =
                connect(player, &CameraPlayback::dimensionsChanged, this, &ZoomableCameraView::polish);
        if (changed)
            emit playbackChanged();
    }
    polish();
}

void ZoomableCameraView::setResetRevision(int revision) {
    // Any different revision resets the zoom; the same value does not.
    if (revision != resetRevision_) {
        resetRevision_ = revision;
        resetZoom();
        emit resetRevisionChanged();
    }
    polish();
}

void ZoomableCameraView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    polish();
}

void ZoomableCameraView::updatePolish() {
    if (updatingLayout_ || width() <= 0 || height() <= 0)
        return;
    const QSizeF video = SingleCameraGeometry::videoSize(playback_ ? playback_->dimensions() : QString());
    // Sizes unchanged: keep zoom and offset, only recentre and clamp.
    if (viewport_ == size() && videoSize_ == video) {
        centre();
        applyContent();
        return;
    }
    updatingLayout_ = true;
    viewport_ = size();
    videoSize_ = video;
    zoom_ = 1;
    fitted_ = SingleCameraGeometry::fittedSize(video, viewport_);
    videoHost_->setSize(fitted_);
    centre();
    // e.g. 1000x600 view, fitted 800x600: insets 100 left and right, offset (-100, 0), host at x =
    // 100.
    offset_ = QPointF(-insets_.left(), -insets_.top());
    applyContent();
    updatingLayout_ = false;
    publishZoom();
}

void ZoomableCameraView::centre() {
    // Half the slack on each side, zero once scaled content outgrows the view: 800 wide at 1.5x is
    // 1200, over 1000, so 0.
    const qreal vertical = std::max((height() - fitted_.height() * zoom_) * 0.5, 0.0);
    const qreal horizontal = std::max((width() - fitted_.width() * zoom_) * 0.5, 0.0);
    const QMarginsF insets(horizontal, vertical, horizontal, vertical);
    if (insets != insets_)
        insets_ = insets;
}

// Keeps the offset inside the scrollable range and places the host where the offset says.
void ZoomableCameraView::applyContent() {
    const qreal minX = -insets_.left();
    const qreal minY = -insets_.top();
    // e.g. 800x600 fitted in 1000x600 at 2x: insets 0, maxX = 1600 - 1000 = 600, maxY = 1200 - 600
    // = 600.
    const qreal maxX = std::max(minX, fitted_.width() * zoom_ + insets_.right() - width());
    const qreal maxY = std::max(minY, fitted_.height() * zoom_ + insets_.bottom() - height());
    offset_ = QPointF(std::clamp(offset_.x(), minX, maxX), std::clamp(offset_.y(), minY, maxY));
    videoHost_->setScale(zoom_);
    videoHost_->setPosition(-offset_);
}

void ZoomableCameraView::publishZoom() {
    emit accessibleValueChanged();
    QPointer<ZoomableCameraView> self(this);
    const qreal z = zoom_;
    // Queued so zoomed arrives one turn later, carrying the zoom at the time of this call.
    QMetaObject::invokeMethod(
        this,
        [self, z] {
            if (self)
                emit self->zoomed(z);
        },
        Qt::QueuedConnection);
}

void ZoomableCameraView::zoomAbout(qreal scale, QPointF anchor) {
    const qreal next = std::clamp(scale, minimumZoom, maximumZoom);
    // At a bound, further zooming changes nothing and publishes nothing.
    if (qFuzzyCompare(next, zoom_))
        return;
    // The content point under the anchor stays under it.
    const QPointF contentPoint = (anchor + offset_) / zoom_;
    zoom_ = next;
    // e.g. 1x to 2x about (100, 100) with offset (0, 0): content point (100, 100), new offset
    // (100, 100), so that point stays under the anchor.
    offset_ = contentPoint * zoom_ - anchor;
    // During updatePolish only zoom and offset are stored; that layout places the host.
    if (updatingLayout_)
        return;
    centre();
    applyContent();
    publishZoom();
}

void ZoomableCameraView::resetZoom() {
    zoom_ = 1;
    centre();
    offset_ = QPointF(-insets_.left(), -insets_.top());
    applyContent();
    publishZoom();
}

void ZoomableCameraView::panBy(QPointF delta) {
    // Subtracting moves content with the pointer: a drag to the right lowers the offset.
    offset_ -= delta;
    applyContent();
}

void ZoomableCameraView::cancelPendingTap() {
    if (pendingTap_)
        clock_->unschedule(pendingTap_);
    pendingTap_ = 0;
}

// ---- input ----

// On a desktop the wheel zooms about the cursor as a pinch does (with or without Ctrl); a drag
// pans. A sideways scroll pans while zoomed.
void ZoomableCameraView::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    if (delta.y() == 0) {
        if (zoom_ > minimumZoom && delta.x() != 0) {
            // One 120-unit notch pans 60 pixels.
            panBy(QPointF(delta.x() / 2.0, 0));
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    // One notch up (120) zooms by 1.25; two notches down (-240) divide by 1.5625.
    zoomAbout(zoom_ * std::pow(1.25, delta.y() / 120.0), event->position());
    event->accept();
}

void ZoomableCameraView::mousePressEvent(QMouseEvent* event) {
    pressPosition_ = lastPosition_ = event->position();
    dragged_ = false;
    event->accept();
}

void ZoomableCameraView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF position = event->position();
    // Once past the slop the press stays a drag, even if the pointer comes back.
    if (!dragged_ && QLineF(position, pressPosition_).length() > tapSlop)
        dragged_ = true;
    // At 1x a drag pans nothing but still rules out a tap.
    if (dragged_ && zoom_ > minimumZoom)
        panBy(position - lastPosition_);
    lastPosition_ = position;
    event->accept();
}

void ZoomableCameraView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (dragged_)
        return;
    // The release that ends a double click is not a tap.
    if (doubleClicked_) {
        doubleClicked_ = false;
        return;
    }
    // A single tap counts only once the double-tap interval has passed without a second tap.
    cancelPendingTap();
    QPointer<ZoomableCameraView> self(this);
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    pendingTap_ = clock_->schedule(interval / 1000.0, false, [self] {
        if (!self)
            return;
        self->pendingTap_ = 0;
        emit self->tapped();
    });
}

void ZoomableCameraView::mouseDoubleClickEvent(QMouseEvent* event) {
    cancelPendingTap();
    // The double click cancels the first release's timer and marks the release that follows.
    doubleClicked_ = true;
    resetZoom();
    event->accept();
}

void ZoomableCameraView::touchEvent(QTouchEvent* event) {
    const auto& points = event->points();
    if (points.size() < 2) {
        // One finger is handled as the mouse Qt synthesises from it.
        event->ignore();
        return;
    }
    const QPointF a = points[0].position(), b = points[1].position();
    const qreal distance = QLineF(a, b).length();
    const QPointF centrePoint = (a + b) / 2;
    // A new baseline when a finger lands keeps the ratio from jumping as the pair changes.
    if (pinchStartDistance_ <= 0 || event->type() == QEvent::TouchBegin ||
        points[0].state() == QEventPoint::Pressed || points[1].state() == QEventPoint::Pressed) {
        pinchStartDistance_ = distance;
        pinchStartZoom_ = zoom_;
        pinchLastCentre_ = centrePoint;
    } else if (pinchStartDistance_ > 0) {
        // e.g. start distance 100 at 1x, now 150: zoom 1.5.
        zoomAbout(pinchStartZoom_ * distance / pinchStartDistance_, centrePoint);
        if (zoom_ > minimumZoom)
            panBy(centrePoint - pinchLastCentre_);
        pinchLastCentre_ = centrePoint;
    }
    if (event->type() == QEvent::TouchEnd || event->type() == QEvent::TouchCancel)
        pinchStartDistance_ = 0;
    // A two-finger touch cancels any pending single tap.
    cancelPendingTap();
    event->accept();
}

bool ZoomableCameraView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The value is an increment: 0.1 zooms by 1.1 about the gesture point.
            zoomAbout(zoom_ * (1 + gesture->value()), gesture->position());
            return true;
        }
    }
    return QQuickItem::event(event);
}

} // namespace tavori
