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

signals:
    void playbackChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) override;

private:
    bool isShownPixelForPixel(QSize texture) const;

    QPointer<CameraPlayback> playback_;
    unsigned int shownTexture_ = 0;
    QSize shownSize_;
    QQuickWindow* shownWindow_ = nullptr;
};

} // namespace tavori
