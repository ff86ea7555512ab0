/*
 * Drives one camera stream through a player session. start, stop, setStreamEnabled and reconnect
 * choose what to play; begin resets the state and opens a session step by step. Any failed step,
 * ending player event or watchdog finding goes through scheduleRetry, which releases the session
 * and waits a growing delay. While a session is open, three ticks on the shared clock run: the
 * display link draws, the event timer drains player events, and the sample timer watches frame
 * gaps and lag. Frames go into an offscreen framebuffer that the host view samples, or, when the
 * session draws elsewhere, the window reports back through windowDrew. Each reset bumps
 * generation_, so stale callbacks do nothing.
 */
#include "playback/cameraplayback.h"

#include "platform/audiosession.h"
#include "playback/mpvnames.h"
#include "playback/mpvsession.h"
#include "playback/videohostview.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>

namespace tavori {

namespace n = mpvnames;

namespace {

// Seconds between event drains; readEvents handles at most eventsPerTick events per drain.
constexpr double eventInterval = 0.1;
constexpr double sampleInterval = 0.75;
constexpr int eventsPerTick = 64;
// Consecutive failed draws on either drawing path before the session is retried; one success sets
// the count back to zero.
constexpr int renderFailureLimit = 12;
// Once frames have flowed for more than this many seconds since stableSince_, retryCount_ returns
// to 0, so the next failure starts again at the 2-second delay.
constexpr double steadyResetSeconds = 12;
// Seconds without a new frame: past bufferingGap the phase shows buffering, past stallGap the
// session is retried, and firstFrameTimeout applies before any frame arrives.
constexpr double bufferingGap = 4;
constexpr double stallGap = 20;
constexpr double firstFrameTimeout = 30;
// A picture further behind the camera than a frozen one may stand before it shows as buffering
// is not live; the session starts again at the camera's present.
constexpr double lagBound = bufferingGap;
// Retry delays in seconds, indexed by retryCount_. The seventh consecutive retry finds retryCount_
// at 6, past the last index 5, and ends in Failed instead.
constexpr std::array<int, 6> retryDelays{2, 4, 8, 15, 30, 30};

const QString soundFailure = QStringLiteral("无法更新声音设置，请重连后再试。");
const QString bufferingText = QStringLiteral("画面正在缓冲");

// Playback that mixes with other sound; the desktop mixes every player's output by default.
void setUpAudioSession() {
    AudioSession::shared().setCategory(QStringLiteral("playback"), QStringLiteral("moviePlayback"));
    AudioSession::shared().setActive(true);
}

bool isPlayableAddress(const QString& address) {
    static const QStringList schemes{QStringLiteral("rtsp"), QStringLiteral("rtsps"), QStringLiteral("http"),
                                     QStringLiteral("https")};
    const QUrl url = QUrl::fromEncoded(address.toUtf8());
    return schemes.contains(url.scheme().toLower()) && !url.host().isEmpty();
}

} // namespace

bool CameraPlayback::waitForRetiredHandles(int timeoutMs) {
    return MpvSession::waitForRetiredHandles(timeoutMs);
}

// Each player gets its own GL context and offscreen surface, sharing with the global share context
// when one exists so the scene graph can sample its textures. If either one fails, both members
// stay null and begin reports Failed with no retry.
CameraPlayback::CameraPlayback(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {
    auto context = std::make_unique<QOpenGLContext>();
    if (auto* share = QOpenGLContext::globalShareContext()) {
        context->setShareContext(share);
        context->setFormat(share->format());
    }
    if (context->create()) {
        auto surface = std::make_unique<QOffscreenSurface>();
        surface->setFormat(context->format());
        surface->create();
        if (surface->isValid()) {
            glContext_ = std::move(context);
            offscreen_ = std::move(surface);
        }
    }
}

// Ticks stop first so that no timer or display-link callback runs during teardown. The session is
// dropped before its framebuffer is deleted, and the host is asked to repaint without the texture.
CameraPlayback::~CameraPlayback() {
    stopTicks();
    if (retryTimer_)
        clock_->unschedule(retryTimer_);
    retryTimer_ = 0;
    session_.reset();
    deleteDrawable();
    if (hostView_)
        hostView_->update();
}

// ---- published state ----

void CameraPlayback::setPhase(PlaybackPhase phase) {
    // Each setter emits its own signal plus changed, and only on a real change.
    if (phase_ == phase)
        return;
    phase_ = phase;
    emit phaseChanged();
    emit changed();
}

void CameraPlayback::setMessage(std::optional<QString> message) {
    if (message_ == message)
        return;
    message_ = std::move(message);
    emit messageChanged();
    emit changed();
}

void CameraPlayback::setDisplayedVideoFrames(int frames) {
    if (displayedVideoFrames_ == frames)
        return;
    displayedVideoFrames_ = frames;
    emit displayedVideoFramesChanged();
    emit changed();
}

void CameraPlayback::setDimensions(const QString& dimensions) {
    if (dimensions_ == dimensions)
        return;
    dimensions_ = dimensions;
    emit dimensionsChanged();
    emit changed();
}

// ---- operations ----

void CameraPlayback::cancelPendingWork() {
    // Bumping generation_ makes any scheduled retry or window-draw callback that captured the old
    // value do nothing.
    ++generation_;
    if (retryTimer_)
        clock_->unschedule(retryTimer_);
    retryTimer_ = 0;
}

void CameraPlayback::start(const QString& url) {
    // Asking again for the same address while a session or retry is live is a no-op. A Failed or
    // Stopped player always starts over with retryCount_ at 0.
    if (currentURL_ == url && (session_ || retryTimer_) && phase_ != PlaybackPhase::Failed &&
        phase_ != PlaybackPhase::Stopped)
        return;
    cancelPendingWork();
    retryCount_ = 0;
    currentURL_ = url;
    // A malformed address fails at once and never retries.
    if (!isPlayableAddress(url)) {
        releaseSession();
        setPhase(PlaybackPhase::Failed);
        setMessage(QStringLiteral("视频地址格式不正确。"));
        return;
    }
    // With streaming disabled the address is still kept, so setStreamEnabled(true) begins it
    // later.
    if (isStreamEnabled_) {
        begin(url);
    } else {
        setPhase(PlaybackPhase::Stopped);
        setMessage(QStringLiteral("已暂停拉流"));
    }
}

void CameraPlayback::stop() {
    cancelPendingWork();
    releaseSession();
    // Clearing the address makes reconnect and setStreamEnabled(true) do nothing until the next
    // start.
    currentURL_.reset();
    setPhase(PlaybackPhase::Stopped);
    setMessage(std::nullopt);
}

void CameraPlayback::setStreamEnabled(bool enabled) {
    if (enabled == isStreamEnabled_)
        return;
    isStreamEnabled_ = enabled;
    emit isStreamEnabledChanged();
    emit changed();
    cancelPendingWork();
    retryCount_ = 0;
    if (!enabled) {
        releaseSession();
        setPhase(PlaybackPhase::Stopped);
        setMessage(QStringLiteral("已暂停拉流"));
    } else if (currentURL_) {
        begin(*currentURL_);
    }
}

// Stores and emits even when the value is unchanged. The change only reaches an open session: the
// audio track is switched and the mute property set. Negative immediate results show the sound
// failure text, and later asynchronous failures arrive through handleEvent.
void CameraPlayback::setMuted(bool muted) {
    isMuted_ = muted;
    emit isMutedChanged();
    emit changed();
    if (!session_ || !session_->isOpen())
        return;
    if (!muted)
        setUpAudioSession();
    const int commandResult =
        session_->command({n::cmdSet, n::optAid, muted ? n::no : n::automatic}, n::requestAudioTrack);
    const int propertyResult = session_->setFlag(n::requestMute, n::propMute, muted);
    if (commandResult < 0 || propertyResult < 0)
        setMessage(soundFailure);
}

// Only sends the player's stop command; the session and its ticks stay in place.
void CameraPlayback::windDown() {
    if (session_)
        session_->command({n::cmdStop}, n::requestWindDown);
}

mpv_handle* CameraPlayback::createSessionClient() const {
    return session_ ? session_->createClient() : nullptr;
}

void CameraPlayback::reconnect() {
    if (!isStreamEnabled_ || !currentURL_)
        return;
    cancelPendingWork();
    retryCount_ = 0;
    begin(*currentURL_);
}

// At most one retry is pending at a time, and none is scheduled without an address.
void CameraPlayback::scheduleRetry(const QString& reason) {
    if (retryTimer_ || !currentURL_)
        return;
    const quint64 generation = ++generation_;
    // Publishes the final frame count before the session that produced it is released.
    setDisplayedVideoFrames(presentedFrames_);
    releaseSession();
    // Worked through: the first call waits 2 s and leaves retryCount_ at 1; the sixth waits 30 s
    // and leaves 6; the seventh fails.
    if (retryCount_ > int(retryDelays.size()) - 1) {
        setPhase(PlaybackPhase::Failed);
        setMessage(QStringLiteral("连接持续失败，请检查网络和视频源后重连。"));
        return;
    }
    const int delay = retryDelays[std::size_t(retryCount_)];
    ++retryCount_;
    setPhase(PlaybackPhase::Reconnecting);
    setMessage(reason + QStringLiteral("，") + QString::number(delay) + QStringLiteral(" 秒后重试"));
    const QString url = *currentURL_;
    QPointer<CameraPlayback> self(this);
    // The callback checks both the object and the generation. It clears retryTimer_ before begin,
    // so a failure inside begin can schedule the next retry.
    retryTimer_ = clock_->schedule(delay, false, [self, generation, url] {
        if (!self)
            return;
        self->retryTimer_ = 0;
        if (self->generation_ == generation)
            self->begin(url);
    });
}

// ---- session ----

void CameraPlayback::begin(const QString& url, PlaybackPhase shownPhase,
                           std::optional<QString> shownMessage) {
    resetForSession(shownPhase, std::move(shownMessage));
    // Without a canvas no session can draw, so this fails without a retry.
    if (!glContext_ || !offscreen_) {
        setPhase(PlaybackPhase::Failed);
        setMessage(QStringLiteral("此设备无法创建视频显示画布。"));
        return;
    }
    // A failed step leaves the new session in place; the retry releases it.
    if (const auto failure = openSession(url))
        scheduleRetry(*failure);
}

// A fresh start: the clocks, counters and published state of the session before.
void CameraPlayback::resetForSession(PlaybackPhase shownPhase, std::optional<QString> shownMessage) {
    // The old session goes first. generation_ is bumped before openSession captures it, and the
    // stall and first-frame clocks start now.
    releaseSession();
    ++generation_;
    startedAt_ = lastFrameAt_ = now();
    stableSince_.reset();
    hasRenderedFrames_ = false;
    needsSurfaceRedraw_ = true;
    pendingFrameUpdate_ = false;
    consecutiveRenderFailures_ = 0;
    presentedFrames_ = 0;
    setDisplayedVideoFrames(0);
    videoWidth_ = videoHeight_ = 0;
    forgetLag();
    setDimensions(QString());
    setMessage(std::move(shownMessage));
    setPhase(shownPhase);
}

// What waits on the way from the camera goes with the old session; the new one starts at the
// camera's present, under the buffering text until its first frame.
void CameraPlayback::restartAtLiveEdge() {
    // Reuses begin without touching retryCount_, so a lag restart does not reset the backoff.
    if (currentURL_)
        begin(*currentURL_, PlaybackPhase::Buffering, bufferingText);
}

// Opens a session step by step and loads the address; the reason to retry for when a step fails.
std::optional<QString> CameraPlayback::openSession(const QString& url) {
    // The render-update callback only notes pending frames through onRenderUpdate; drawing waits
    // for the display-link tick.
    session_ = MpvSession::create(glContext_.get(), offscreen_.get(), this, [this] { onRenderUpdate(); });
    if (!session_)
        return QStringLiteral("无法启动视频播放器");
    // The window-draw callback captures this session's generation, so reports that arrive after a
    // reset or release are dropped.
    session_->setOnWindowDraw(
        [self = QPointer<CameraPlayback>(this), generation = generation_](bool drawn, bool newFrame) {
            if (self && self->generation_ == generation && self->session_)
                self->windowDrew(drawn, newFrame);
        });
    if (!isMuted_)
        setUpAudioSession();
    if (!session_->setOptions(isMuted_))
        return QStringLiteral("视频播放器配置失败");
    if (!session_->initialize())
        return QStringLiteral("无法启动视频播放器");
    switch (session_->createRenderContext()) {
    case MpvSession::RenderSetup::ready:
        break;
    case MpvSession::RenderSetup::noContext:
        return QStringLiteral("无法准备视频显示画布");
    case MpvSession::RenderSetup::failed:
        return QStringLiteral("无法创建视频显示画布");
    }
    if (!session_->observeProperties())
        return QStringLiteral("无法读取播放器状态");
    // Ticks start only once every setup step has succeeded. An asynchronous load failure arrives
    // later as a command reply through readEvents.
    startTicks();
    if (session_->loadFile(url) < 0)
        return QStringLiteral("视频源暂时无法打开");
    return std::nullopt;
}

void CameraPlayback::releaseSession() {
    stopTicks();
    // session_ is already empty while retire runs, and the framebuffer is deleted afterwards.
    if (auto session = std::move(session_))
        session->retire();
    deleteDrawable();
}

void CameraPlayback::deleteDrawable() {
    // The picture size is cleared even when there is no framebuffer, so frameSize reports nothing
    // after a release.
    pictureSize_ = QSize();
    if (!fbo_)
        return;
    ContextScope scope(glContext_.get(), offscreen_.get());
    // A framebuffer belongs to its context; without it current the object is only dropped.
    if (!scope.ok())
        fbo_->release();
    fbo_.reset();
    if (hostView_)
        hostView_->update();
}

void CameraPlayback::startTicks() {
    QPointer<CameraPlayback> self(this);
    // The display-link entry is added once and kept across calls; the two timers restart on each
    // call.
    if (!displayLink_)
        displayLink_ = DisplayLink::of(*clock_).add([self] {
            if (self)
                self->drawIfNeeded();
        });
    eventTimer_.start(*clock_, eventInterval, [self] {
        if (self)
            self->readEvents();
    });
    sampleTimer_.start(*clock_, sampleInterval, [self] {
        if (self)
            self->samplePlayback();
    });
}

void CameraPlayback::stopTicks() {
    if (displayLink_)
        DisplayLink::of(*clock_).remove(displayLink_);
    displayLink_ = 0;
    eventTimer_.stop();
    sampleTimer_.stop();
}

// ---- drawing ----

void CameraPlayback::onRenderUpdate() {
    // Only records that a new frame waits; the next drawIfNeeded renders it. The context is made
    // current for the query and restored right after.
    if (!session_ || !session_->hasRenderer() || !glContext_)
        return;
    ContextScope scope(glContext_.get(), offscreen_.get());
    if (!scope.ok())
        return;
    const bool frameUpdate = session_->takeFrameUpdate();
    scope.restore();
    if (frameUpdate)
        pendingFrameUpdate_ = true;
}

bool CameraPlayback::surfaceIsVisible() const {
    return hostView_ && glContext_ && offscreen_ && hostView_->window() && hostView_->isVisible() &&
           surfaceFrame_.width() > 0 && surfaceFrame_.height() > 0;
}

// Item points times the window's device pixel ratio, rounded. For example, 320.5 points at ratio 2
// gives 641 pixels.
QSize CameraPlayback::drawableSize() const {
    const qreal ratio =
        hostView_ && hostView_->window() ? hostView_->window()->effectiveDevicePixelRatio() : 1.0;
    return QSize(int(std::lround(surfaceFrame_.width() * ratio)),
                 int(std::lround(surfaceFrame_.height() * ratio)));
}

void CameraPlayback::drawIfNeeded() {
    if (!session_ || !session_->hasRenderer() || !glContext_ || !offscreen_)
        return;
    // One bracket for the whole tick: with six players, context switches are a cost of their own.
    ContextScope scope(glContext_.get(), offscreen_.get());
    if (!scope.ok())
        return;
    if (session_->takeFrameUpdate())
        pendingFrameUpdate_ = true;

    if (surfaceIsVisible()) {
        const bool frameUpdate = pendingFrameUpdate_;
        // Nothing new and no layout change means nothing is drawn this tick.
        if (!frameUpdate && !needsSurfaceRedraw_)
            return;
        if (session_->drawsElsewhere()) {
            // The window draws the picture in its own pass, reports the swap and says whether
            // the frame was new (windowDrew); a framebuffer would only hold a whole picture's
            // memory for nothing.
            fbo_.reset();
            pictureSize_ = drawableSize();
            needsSurfaceRedraw_ = false;
            pendingFrameUpdate_ = false;
            hostView_->update();
            return;
        }
        // The player is asked before rendering whether the coming frame is new, so a redraw of an
        // old frame is not counted.
        const bool newFrame = session_->nextFrameIsNew();
        successfulRender_ = false;
        displaySurface();
        // The 12th consecutive failure schedules a retry; earlier ones just wait for the next
        // tick.
        if (!successfulRender_) {
            scope.restore();
            if (++consecutiveRenderFailures_ >= renderFailureLimit)
                scheduleRetry(QStringLiteral("视频画面暂时无法显示"));
            return;
        }
        consecutiveRenderFailures_ = 0;
        needsSurfaceRedraw_ = false;
        pendingFrameUpdate_ = false;
        session_->reportSwap();
        scope.restore();
        // A frame counts as presented only when an update was pending and the frame was new; a
        // redraw after a resize does not count.
        if (frameUpdate && newFrame)
            notePresentedFrame();
    } else if (pendingFrameUpdate_) {
        pendingFrameUpdate_ = false;
        session_->skipFrame();
    }
}

void CameraPlayback::windowDrew(bool drawn, bool newFrame) {
    // Shares the failure count and limit with the framebuffer path.
    if (!drawn) {
        if (++consecutiveRenderFailures_ >= renderFailureLimit)
            scheduleRetry(QStringLiteral("视频画面暂时无法显示"));
        return;
    }
    consecutiveRenderFailures_ = 0;
    if (newFrame)
        notePresentedFrame();
}

void CameraPlayback::notePresentedFrame() {
    ++presentedFrames_;
    lastFrameAt_ = now();
    // While Playing, the published count is refreshed only by samplePlayback every 0.75 s, not on
    // every frame.
    if (!hasRenderedFrames_ || phase_ != PlaybackPhase::Playing)
        setDisplayedVideoFrames(presentedFrames_);
    hasRenderedFrames_ = true;
    if (!stableSince_)
        stableSince_ = lastFrameAt_;
    // For example, with the first steady frame at 100 s, a frame at 112.5 s is 12.5 s later, above
    // 12, so retryCount_ returns to 0.
    if (lastFrameAt_ - *stableSince_ > steadyResetSeconds)
        retryCount_ = 0;
    setPhase(PlaybackPhase::Playing);
    setMessage(std::nullopt);
}

// Draws into the framebuffer; the caller has made the player's context current.
void CameraPlayback::displaySurface() {
    successfulRender_ = false;
    if (!session_ || !session_->hasRenderer())
        return;
    const QSize size = drawableSize();
    // A size that rounds to zero leaves successfulRender_ false, which counts as a failed draw.
    if (size.width() == 0 || size.height() < 1)
        return;
    successfulRender_ = drawIntoFramebuffer(size);
    if (hostView_)
        hostView_->update();
}

bool CameraPlayback::drawIntoFramebuffer(QSize size) {
    // The framebuffer is recreated only when the size changes. It has no depth or stencil
    // attachment, and one that is not valid is dropped and reported as a failure.
    if (!fbo_ || fbo_->size() != size) {
        fbo_ = std::make_unique<QOpenGLFramebufferObject>(size, QOpenGLFramebufferObject::NoAttachment,
                                                          GL_TEXTURE_2D, GL_RGBA8);
        if (!fbo_->isValid()) {
            fbo_.reset();
            return false;
        }
    }
    pictureSize_ = size;
    auto* gl = glContext_->functions();
    fbo_->bind();
    gl->glClearColor(0, 0, 0, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    GLint framebuffer = 0;
    // The id actually bound is what the session renders into; 0 means the object's binding did not
    // take.
    gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    if (framebuffer == 0)
        return false;
    const bool rendered = session_->render(framebuffer, size);
    // The scene graph samples the texture from another context on this thread.
    gl->glFlush();
    return rendered;
}

void CameraPlayback::catchUpSurface() {
    // Redraws into a fresh framebuffer when a picture size is known but no framebuffer exists and
    // the session draws here. Its result does not count toward render failures.
    if (fbo_ || pictureSize_.isEmpty() || !session_ || !session_->hasRenderer() ||
        session_->drawsElsewhere() || !surfaceIsVisible())
        return;
    const QSize size = drawableSize();
    if (size.isEmpty())
        return;
    ContextScope scope(glContext_.get(), offscreen_.get());
    if (scope.ok())
        drawIntoFramebuffer(size);
}

unsigned int CameraPlayback::frameTexture() const {
    // 0 means there is no picture to sample.
    return fbo_ ? fbo_->texture() : 0;
}

QSize CameraPlayback::frameSize() const {
    return pictureSize_;
}

QImage CameraPlayback::frameImage() {
    if (!fbo_)
        return {};
    // Reading the framebuffer back needs the player's context to be current; without it the result
    // is an empty image.
    ContextScope scope(glContext_.get(), offscreen_.get());
    if (!scope.ok())
        return {};
    return fbo_->toImage();
}

// ---- hosts ----

VideoHostView* CameraPlayback::hostView() const {
    return hostView_;
}

void CameraPlayback::attach(VideoHostView* host) {
    // A new host restarts the stall clocks so time spent unattached does not count; startedAt_
    // moves only before the first frame. The surface is resized even for the same host.
    if (!hostView_ || hostView_ != host) {
        QPointer<VideoHostView> previous = hostView_;
        hostView_ = host;
        needsSurfaceRedraw_ = true;
        lastFrameAt_ = now();
        if (!hasRenderedFrames_)
            startedAt_ = now();
        stableSince_.reset();
        if (previous)
            previous->update();
        host->update();
    }
    resizeSurface(host);
}

void CameraPlayback::resizeSurface(VideoHostView* host) {
    // Sizes from a host other than the attached one are ignored. The bounds are in item units from
    // the origin.
    if (!host || hostView_ != host)
        return;
    const QRectF bounds(0, 0, host->width(), host->height());
    if (surfaceFrame_ == bounds)
        return;
    surfaceFrame_ = bounds;
    needsSurfaceRedraw_ = true;
    host->update();
}

void CameraPlayback::leaveHost() {
    QPointer<VideoHostView> previous = hostView_;
    hostView_ = nullptr;
    needsSurfaceRedraw_ = true;
    if (previous)
        previous->update();
}

// ---- events and watchdog ----

void CameraPlayback::readEvents() {
    if (!session_ || !session_->isOpen())
        return;
    MpvSession* session = session_.get();
    session->drainEvents(eventsPerTick, [this, session](const MpvEvent& event) {
        // Draining stops once the handler ended the session or session_ was replaced, for example
        // when scheduleRetry released it, so events are never read from a retired session.
        return handleEvent(event) && session_.get() == session && session->isOpen();
    });
}

// False when the event ended the session.
bool CameraPlayback::handleEvent(const MpvEvent& event) {
    using Kind = MpvEvent::Kind;
    switch (event.kind) {
    case Kind::shutdown:
        scheduleRetry(QStringLiteral("视频播放器已停止"));
        return false;
    case Kind::propertyReply:
        if (event.request == n::requestMute && event.error < 0)
            setMessage(soundFailure);
        return true;
    case Kind::commandReply:
        if (event.request == n::requestAudioTrack && event.error < 0) {
            setMessage(soundFailure);
        } else if (event.request == n::requestLoadfile && event.error < 0) {
            scheduleRetry(QStringLiteral("视频源暂时无法打开"));
            return false;
        }
        return true;
    case Kind::endFile:
        scheduleRetry(QStringLiteral("视频连接已中断"));
        return false;
    case Kind::propertyChange:
        handleProperty(event);
        return true;
    case Kind::none:
    case Kind::other:
        return true;
    }
    return true;
}

void CameraPlayback::handleProperty(const MpvEvent& event) {
    if (event.flag) {
        const bool value = *event.flag;
        // A pause reported as true is answered by unpausing at once.
        if (event.request == n::requestPause && value)
            session_->setFlag(n::requestUnpause, n::propPause, false);
    } else if (event.real) {
        if (event.request == n::requestTimePos)
            noteMediaTime(*event.real);
    } else if (event.number) {
        const qint64 value = *event.number;
        if (event.request == n::requestVideoWidth)
            videoWidth_ = value;
        else if (event.request == n::requestVideoHeight)
            videoHeight_ = value;
        else
            return;
        // Dimensions are published only once both sides are known, for example "1920 × 1080".
        if (videoWidth_ >= 1 && videoHeight_ >= 1)
            setDimensions(QString::number(videoWidth_) + QStringLiteral(" × ") +
                          QString::number(videoHeight_));
    }
}

// A route slower than the stream delivers each frame later than the one before: the picture's
// media time falls behind the clock. Measured from the best moment of the session, so the
// route's steady delay and a late first frame count for nothing, and a stream that jumps ahead
// is simply nearer to the camera.
void CameraPlayback::noteMediaTime(double position) {
    // Nothing unseen is shown as live, and the clock may run ahead of a player nobody sees.
    if (!surfaceIsVisible()) {
        forgetLag();
        return;
    }
    // Worked example: at t=100 with position 10 the offset is 90 and becomes the best; at t=103
    // with position 11 the lag is 2; at t=106 with position 11.5 the offset is 94.5, so the lag is
    // 4.5, which is past lagBound 4.
    const double t = now();
    const double offset = t - position;
    // A camera that pauses sends on with its stream's clock where it stopped: after a gap long
    // enough to show as buffering the measure starts afresh, and so it does for a stream whose
    // clock went back.
    if (!bestOffset_ || position < *lastMediaTime_ || t - lastMediaAt_ > bufferingGap)
        bestOffset_ = offset;
    bestOffset_ = std::min(*bestOffset_, offset);
    lastMediaTime_ = position;
    lastMediaAt_ = t;
    // Lag is always zero or more, because bestOffset_ is the minimum of the offsets seen.
    lag_ = offset - *bestOffset_;
}

void CameraPlayback::forgetLag() {
    bestOffset_.reset();
    lastMediaTime_.reset();
    lag_ = 0;
}

void CameraPlayback::samplePlayback() {
    if (!session_)
        return;
    // Refreshes the published frame count that notePresentedFrame skips while Playing.
    setDisplayedVideoFrames(presentedFrames_);
    const double t = now();
    if (!surfaceIsVisible()) {
        // An unseen player never times out; its clocks restart once it is seen again.
        lastFrameAt_ = t;
        if (!hasRenderedFrames_)
            startedAt_ = t;
        stableSince_.reset();
        forgetLag();
        return;
    }
    if (hasRenderedFrames_) {
        const double gap = t - lastFrameAt_;
        // More than 4 s without a frame shows buffering; more than 20 s retries. The lag check
        // runs only when the gap is 20 s or less.
        if (gap > bufferingGap) {
            stableSince_.reset();
            setPhase(PlaybackPhase::Buffering);
            setMessage(bufferingText);
        }
        if (gap > stallGap)
            scheduleRetry(QStringLiteral("画面暂时停止，正在恢复连接"));
        else if (lag_ > lagBound)
            restartAtLiveEdge();
    } else if (t - startedAt_ > firstFrameTimeout) {
        scheduleRetry(QStringLiteral("暂未收到可播放的视频画面"));
    }
}

} // namespace tavori
