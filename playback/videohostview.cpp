#include "playback/videohostview.h"

#include "playback/cameraplayback.h"

#include <QQuickWindow>
#include <QSGSimpleRectNode>
#include <QSGSimpleTextureNode>
#include <QtQuick/qsgtexture_platform.h>

#include <cmath>

namespace tavori {

VideoHostView::VideoHostView(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    setClip(true);
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptTouchEvents(false);
    // The filtering depends on the scale the picture is shown at.
    connect(this, &QQuickItem::scaleChanged, this, &QQuickItem::update);
}

VideoHostView::~VideoHostView() {
    unbind();
}

void VideoHostView::bind(CameraPlayback* player) {
    if (!player) {
        unbind();
        return;
    }
    // Only a surface that is really here makes a rebind a mere resize: another host may have
    // taken it meanwhile, and then it has to come back.
    if (playback_ == player && player->hostView() == this) {
        player->resizeSurface(this);
        return;
    }
    if (playback_ && playback_ != player && playback_->hostView() == this)
        playback_->leaveHost();
    const bool changed = playback_ != player;
    playback_ = player;
    player->attach(this);
    update();
    if (changed)
        emit playbackChanged();
}

void VideoHostView::unbind() {
    if (playback_ && playback_->hostView() == this)
        playback_->leaveHost();
    const bool changed = !playback_.isNull();
    playback_ = nullptr;
    update();
    if (changed)
        emit playbackChanged();
}

void VideoHostView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (playback_)
        playback_->resizeSurface(this);
}

void VideoHostView::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // A new window or a change of visibility needs the picture drawn again.
    if ((change == ItemSceneChange || change == ItemVisibleHasChanged) && playback_ &&
        playback_->hostView() == this)
        playback_->redrawSurface();
}

// The picture is drawn opaque over the whole host, so the black backing is only laid where there
// is no picture: software GL pays for every covered pixel too.
QSGNode* VideoHostView::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    auto* background = static_cast<QSGSimpleRectNode*>(oldNode);
    if (!background)
        background = new QSGSimpleRectNode(QRectF(), Qt::black);

    auto* picture = static_cast<QSGSimpleTextureNode*>(background->firstChild());
    CameraPlayback* player = playback_;
    const bool here = player && player->hostView() == this;
    const unsigned int texture = here ? player->frameTexture() : 0;
    const QSize size = here ? player->frameSize() : QSize();
    if (picture &&
        (texture == 0 || texture != shownTexture_ || size != shownSize_ || window() != shownWindow_)) {
        background->removeChildNode(picture);
        delete picture;
        picture = nullptr;
    }
    if (texture == 0) {
        background->setRect(boundingRect());
        return background;
    }
    if (!picture) {
        picture = new QSGSimpleTextureNode;
        picture->setOwnsTexture(true);
        // The picture is drawn the right way up for a bottom-left origin; Qt Quick samples top-down.
        picture->setTextureCoordinatesTransform(QSGSimpleTextureNode::MirrorVertically);
        // No alpha channel: the scene graph draws it without blending.
        picture->setTexture(QNativeInterface::QSGOpenGLTexture::fromNative(texture, window(), size));
        background->appendChildNode(picture);
        shownTexture_ = texture;
        shownSize_ = size;
        shownWindow_ = window();
    }
    const QRectF frame = player->surfaceFrame();
    background->setRect(frame.contains(boundingRect()) ? QRectF() : boundingRect());
    picture->setRect(frame);
    picture->setFiltering(isShownPixelForPixel(size) ? QSGTexture::Nearest : QSGTexture::Linear);
    picture->markDirty(QSGNode::DirtyMaterial);
    return background;
}

// A picture drawn at the size the host covers on screen needs no filtering; a zoomed or
// scaled host does.
bool VideoHostView::isShownPixelForPixel(QSize texture) const {
    if (!window())
        return false;
    const QSizeF shown = mapRectToScene(boundingRect()).size() * window()->effectiveDevicePixelRatio();
    return std::abs(shown.width() - texture.width()) < 0.5 &&
           std::abs(shown.height() - texture.height()) < 0.5;
}

} // namespace tavori
