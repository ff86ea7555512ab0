#include "playback/videohostview.h"

#include "playback/cameraplayback.h"
#include "playback/mpvsession.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRenderNode>
#include <QSGSimpleRectNode>
#include <QSGSimpleTextureNode>
#include <QtQuick/qsgtexture_platform.h>

#include <cmath>

namespace tavori {

namespace {

// Has libmpv draw the player's picture into whatever Qt Quick is drawing the window into, in the
// window's own pass: beneath everything drawn after the host, over everything before it.
class WindowPictureNode final : public QSGRenderNode {
public:
    explicit WindowPictureNode(CameraPlayback* player) : player_(player) {}

    void setArea(const QRectF& rect, QSize pixels) {
        rect_ = rect;
        pixels_ = pixels;
    }
    // The picture is drawn from the player's own context: Qt Quick's state is left as it was.
    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering | OpaqueRendering; }
    QRectF rect() const override { return rect_; }
    void render(const RenderState*) override {
        auto* context = QOpenGLContext::currentContext();
        MpvSession* session = player_ ? MpvSession::of(player_) : nullptr;
        if (!context || !context->surface() || !session)
            return;
        GLint framebuffer = 0;
        context->functions()->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
        session->drawInto(context->surface(), framebuffer, pixels_);
    }

private:
    QPointer<CameraPlayback> player_;
    QRectF rect_;
    QSize pixels_;
};

} // namespace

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
    // Whether the host fills its window depends on where it is too.
    update();
}

void VideoHostView::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // A new window or a change of visibility needs the picture drawn again.
    if ((change == ItemSceneChange || change == ItemVisibleHasChanged) && playback_ &&
        playback_->hostView() == this)
        playback_->redrawSurface();
}

void VideoHostView::setDrawsIntoWindow(bool allowed) {
    if (drawsIntoWindow_ == allowed)
        return;
    drawsIntoWindow_ = allowed;
    update();
}

// The picture is drawn opaque over the whole host, so the black backing is only laid where there
// is no picture: software GL pays for every covered pixel too.
QSGNode* VideoHostView::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    auto* background = static_cast<QSGSimpleRectNode*>(oldNode);
    if (!background)
        background = new QSGSimpleRectNode(QRectF(), Qt::black);

    CameraPlayback* player = playback_;
    const bool here = player && player->hostView() == this;
    const bool direct = here && !player->frameSize().isEmpty() && drawsIntoWindow_ &&
                        fillsWindow(player, player->frameSize());
    drawIntoWindow(here ? player : nullptr, direct);
    // Drawn again on the way back, the picture may have a new size.
    const QSize size = here ? player->frameSize() : QSize();
    const unsigned int texture = here && !direct ? player->frameTexture() : 0;
    const bool shows = direct || texture != 0;
    QSGNode* shown = background->firstChild();
    const bool wasDirect = shown && shown->type() == QSGNode::RenderNodeType;
    if (shown && (!shows || direct != wasDirect || texture != shownTexture_ || size != shownSize_ ||
                  window() != shownWindow_)) {
        background->removeChildNode(shown);
        delete shown;
        shown = nullptr;
    }
    if (!shows) {
        background->setRect(boundingRect());
        return background;
    }
    shownTexture_ = texture;
    shownSize_ = size;
    shownWindow_ = window();
    if (direct) {
        auto* picture = static_cast<WindowPictureNode*>(shown);
        if (!picture) {
            picture = new WindowPictureNode(player);
            background->appendChildNode(picture);
        }
        background->setRect(QRectF());
        picture->setArea(boundingRect(), size);
        picture->markDirty(QSGNode::DirtyMaterial);
        return background;
    }
    auto* picture = static_cast<QSGSimpleTextureNode*>(shown);
    if (!picture) {
        picture = new QSGSimpleTextureNode;
        picture->setOwnsTexture(true);
        // The picture is drawn the right way up for a bottom-left origin; Qt Quick samples top-down.
        picture->setTextureCoordinatesTransform(QSGSimpleTextureNode::MirrorVertically);
        // No alpha channel: the scene graph draws it without blending.
        picture->setTexture(QNativeInterface::QSGOpenGLTexture::fromNative(texture, window(), size));
        background->appendChildNode(picture);
    }
    const QRectF frame = player->surfaceFrame();
    background->setRect(frame.contains(boundingRect()) ? QRectF() : boundingRect());
    picture->setRect(frame);
    picture->setFiltering(isShownPixelForPixel(size) ? QSGTexture::Nearest : QSGTexture::Linear);
    picture->markDirty(QSGNode::DirtyMaterial);
    return background;
}

// The host covers its whole window pixel for pixel, and the picture the whole host.
bool VideoHostView::fillsWindow(CameraPlayback* player, QSize texture) const {
    QQuickWindow* w = window();
    if (!w || !isVisible() || !isShownPixelForPixel(texture))
        return false;
    const QRectF scene = mapRectToScene(boundingRect());
    const auto near = [](qreal a, qreal b) { return std::abs(a - b) < 0.5; };
    return near(scene.left(), 0) && near(scene.top(), 0) && near(scene.width(), w->width()) &&
           near(scene.height(), w->height()) && player->surfaceFrame().contains(boundingRect());
}

// Tells the player's session where the picture goes. A picture that went straight into a
// window has no framebuffer: on the way back to one it is drawn there at once, so the frame that
// shows it again is not an empty one.
void VideoHostView::drawIntoWindow(CameraPlayback* player, bool direct) {
    drawingIntoWindow_ = direct;
    MpvSession* session = player ? MpvSession::of(player) : nullptr;
    if (!session)
        return;
    if (direct)
        session->setDrawsElsewhere(
            [host = QPointer<VideoHostView>(this), shown = QPointer<CameraPlayback>(player)] {
                return host && shown && shown->hostView() == host && host->drawingIntoWindow_;
            });
    else if (player->frameTexture() == 0)
        player->catchUpSurface();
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
