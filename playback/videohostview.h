#pragma once

#include "playback/cameraplayback.h"

#include <QPointer>
#include <QQuickItem>

namespace tavori {

// Shows a player's picture where a camera is shown. A player's surface is in one host at a
// time; binding it here moves it from wherever it was, and the player keeps its session.
class VideoHostView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(tavori::CameraPlayback* playback READ playback WRITE bind NOTIFY playbackChanged)

public:
    explicit VideoHostView(QQuickItem* parent = nullptr);
    ~VideoHostView() override;

    CameraPlayback* playback() const { return playback_; }
    // Binding nothing lets the current player go.
    void bind(CameraPlayback* player);
    void unbind();
    // While this host alone fills its window, unscaled, its player's picture may be drawn
    // straight into the window instead of into the player's framebuffer first.
    void setDrawsIntoWindow(bool allowed);
    bool drawsIntoWindow() const { return drawsIntoWindow_; }
    // Whether the picture went straight into the window at the last frame.
    bool isDrawingIntoWindow() const { return drawingIntoWindow_; }

signals:
    void playbackChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) override;

private:
    bool isShownPixelForPixel(QSize texture) const;
    bool fillsWindow(CameraPlayback* player, QSize texture) const;
    void drawIntoWindow(CameraPlayback* player, bool direct);

    QPointer<CameraPlayback> playback_;
    unsigned int shownTexture_ = 0;
    QSize shownSize_;
    QQuickWindow* shownWindow_ = nullptr;
    bool drawsIntoWindow_ = false;
    bool drawingIntoWindow_ = false;
};

} // namespace tavori
