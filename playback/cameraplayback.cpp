#include "cameraplayback.h"

#include "audiosession.h"
#include "mpvnames.h"
#include "serialworker.h"
#include "videohostview.h"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickWindow>

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

extern "C" {
#include <libavutil/log.h>
}

#include <array>
#include <malloc.h>
#include <vector>

namespace tavori {

namespace n = mpvnames;

namespace {

constexpr double eventInterval = 0.1;
constexpr double sampleInterval = 0.75;
constexpr int eventsPerTick = 64;
constexpr int renderFailureLimit = 12;
constexpr double steadyResetSeconds = 12;
constexpr double bufferingGap = 4;
constexpr double cacheWaitingGap = 1.5;
constexpr double stallGap = 20;
constexpr double firstFrameTimeout = 30;
constexpr std::array<int, 6> retryDelays{2, 4, 8, 15, 30, 30};

struct Observation {
    unsigned long long request;
    const char* name;
    mpv_format format;
};
constexpr std::array<Observation, 4> observations{{
    {n::requestVideoWidth, n::propVideoWidth, MPV_FORMAT_INT64},
    {n::requestVideoHeight, n::propVideoHeight, MPV_FORMAT_INT64},
    {n::requestPausedForCache, n::propPausedForCache, MPV_FORMAT_FLAG},
    {n::requestPause, n::propPause, MPV_FORMAT_FLAG},
}};

const QString soundFailure = QStringLiteral("无法更新声音设置，请重连后再试。");

// Handle destruction may block while libmpv shuts down, so it runs on workers of its own; the
// handles of players stopped together go down side by side rather than one after another.
WorkerPool& teardownWorker() {
    static WorkerPool worker(8, 5000);
    return worker;
}

// Makes a context current for a scope and puts back whatever was current before.
class ContextScope {
public:
    ContextScope(QOpenGLContext* context, QSurface* surface)
        : previous_(QOpenGLContext::currentContext()),
          previousSurface_(previous_ ? previous_->surface() : nullptr), context_(context) {
        ok_ = context && surface && context->makeCurrent(surface);
    }
    ~ContextScope() { restore(); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

    bool ok() const { return ok_; }
    void restore() {
        if (restored_)
            return;
        restored_ = true;
        if (previous_ && previousSurface_)
            previous_->makeCurrent(previousSurface_);
        else if (context_ && QOpenGLContext::currentContext() == context_)
            context_->doneCurrent();
    }

private:
    QOpenGLContext* previous_;
    QSurface* previousSurface_;
    QOpenGLContext* context_;
    bool ok_ = false;
    bool restored_ = false;
};

void* lookUpGlFunction(void*, const char* name) {
    if (!name)
        return nullptr;
    auto* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

// Playback that mixes with other sound; the desktop mixes every player's output by default.
void setUpAudioSession() {
    AudioSession::shared().setCategory(QStringLiteral("playback"), QStringLiteral("moviePlayback"));
    AudioSession::shared().setActive(true);
}

// libmpv takes over the decoders' log only while the handle that first took it lives; once that
// one is gone, probing for hardware decoders the machine lacks would print on the terminal.
void quietenDecoderLog() {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    Q_UNUSED(quiet);
}

bool isPlayableAddress(const QUrl& url) {
    static const QStringList schemes{QStringLiteral("rtsp"), QStringLiteral("rtsps"), QStringLiteral("http"),
                                     QStringLiteral("https")};
    return schemes.contains(url.scheme().toLower()) && !url.host().isEmpty();
}

} // namespace

// The update callback's context. libmpv may call it from any thread; it only posts to the main
// thread, where the weakly held player is looked at.
struct RenderSignal : std::enable_shared_from_this<RenderSignal> {
    QPointer<CameraPlayback> player;

    static void notify(void* context) {
        if (!context)
            return;
        auto self = static_cast<RenderSignal*>(context)->weak_from_this().lock();
        if (!self)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (auto* p = self->player.data())
                    p->onRenderUpdate();
            },
            Qt::QueuedConnection);
    }
};

struct MpvSession {
    MpvSession(mpv_handle* h, std::shared_ptr<RenderSignal> signal, QOpenGLContext* context,
               QSurface* surface)
        : handle(h), renderSignal(std::move(signal)), glContext(context), glSurface(surface) {}
    ~MpvSession() { retire(); }
    MpvSession(const MpvSession&) = delete;
    MpvSession& operator=(const MpvSession&) = delete;

    // Frees the render context here, with its GL context current, then destroys the handle on
    // the teardown worker; the render signal lives until libmpv is gone.
    void retire() {
        if (!handle)
            return;
        mpv_handle* h = handle;
        mpv_render_context* r = renderer;
        auto signal = std::move(renderSignal);
        handle = nullptr;
        renderer = nullptr;
        if (r) {
            // Freed even when the context cannot be made current: a live render context would
            // keep the handle from shutting down.
            ContextScope scope(glContext, glSurface);
            mpv_render_context_set_update_callback(r, nullptr, nullptr);
            mpv_render_context_free(r);
        }
        auto done = teardownWorker().run([h, signal] {
            mpv_terminate_destroy(h);
            // A session's decoder threads leave their freed memory in allocator arenas of their
            // own; hand it back, or a wall that reconnects for hours keeps growing.
            malloc_trim(0);
        });
        Q_UNUSED(done);
    }

    mpv_handle* handle = nullptr;
    mpv_render_context* renderer = nullptr;
    std::shared_ptr<RenderSignal> renderSignal;
    QOpenGLContext* glContext;
    QSurface* glSurface;
};

bool CameraPlayback::waitForRetiredHandles(int timeoutMs) {
    return teardownWorker().waitForIdle(timeoutMs);
}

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
    ++generation_;
    if (retryTimer_)
        clock_->unschedule(retryTimer_);
    retryTimer_ = 0;
}

void CameraPlayback::start(const QUrl& url) {
    if (currentURL_ == url && (session_ || retryTimer_) && phase_ != PlaybackPhase::Failed &&
        phase_ != PlaybackPhase::Stopped)
        return;
    cancelPendingWork();
    retryCount_ = 0;
    currentURL_ = url;
    if (!isPlayableAddress(url)) {
        releaseSession();
        setPhase(PlaybackPhase::Failed);
        setMessage(QStringLiteral("视频地址格式不正确。"));
        return;
    }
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

void CameraPlayback::setMuted(bool muted) {
    isMuted_ = muted;
    emit isMutedChanged();
    emit changed();
    if (!session_ || !session_->handle)
        return;
    if (!muted)
        setUpAudioSession();
    const int commandResult =
        sendCommand({n::cmdSet, n::optAid, muted ? n::no : n::automatic}, n::requestAudioTrack);
    int flag = muted ? 1 : 0;
    const int propertyResult =
        mpv_set_property_async(session_->handle, n::requestMute, n::propMute, MPV_FORMAT_FLAG, &flag);
    if (commandResult < 0 || propertyResult < 0)
        setMessage(soundFailure);
}

void CameraPlayback::windDown() {
    sendCommand({n::cmdStop}, n::requestWindDown);
}

void CameraPlayback::reconnect() {
    if (!isStreamEnabled_ || !currentURL_)
        return;
    cancelPendingWork();
    retryCount_ = 0;
    begin(*currentURL_);
}

void CameraPlayback::scheduleRetry(const QString& reason) {
    if (retryTimer_ || !currentURL_)
        return;
    const quint64 generation = ++generation_;
    setDisplayedVideoFrames(presentedFrames_);
    releaseSession();
    if (retryCount_ > int(retryDelays.size()) - 1) {
        setPhase(PlaybackPhase::Failed);
        setMessage(QStringLiteral("连接持续失败，请检查网络和视频源后重连。"));
        return;
    }
    const int delay = retryDelays[std::size_t(retryCount_)];
    ++retryCount_;
    setPhase(PlaybackPhase::Reconnecting);
    setMessage(reason + QStringLiteral("，") + QString::number(delay) + QStringLiteral(" 秒后重试"));
    const QUrl url = *currentURL_;
    QPointer<CameraPlayback> self(this);
    retryTimer_ = clock_->schedule(delay, false, [self, generation, url] {
        if (!self)
            return;
        self->retryTimer_ = 0;
        if (self->generation_ == generation)
            self->begin(url);
    });
}

// ---- session ----

void CameraPlayback::begin(const QUrl& url) {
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
    cacheIsWaiting_ = false;
    setDimensions(QString());
    setMessage(std::nullopt);
    setPhase(PlaybackPhase::Connecting);

    if (!glContext_ || !offscreen_) {
        setPhase(PlaybackPhase::Failed);
        setMessage(QStringLiteral("此设备无法创建视频显示画布。"));
        return;
    }
    quietenDecoderLog();
    mpv_handle* handle = mpv_create();
    if (!handle) {
        scheduleRetry(QStringLiteral("无法启动视频播放器"));
        return;
    }
    auto signal = std::make_shared<RenderSignal>();
    signal->player = this;
    session_ = std::make_unique<MpvSession>(handle, signal, glContext_.get(), offscreen_.get());
    if (!isMuted_)
        setUpAudioSession();

    const std::array<std::pair<const char*, const char*>, 24> options{{
        {n::optConfig, n::no},
        {n::optVo, n::videoOutput},
        {n::optHwdec, n::hardwareDecoding},
        {n::optRtspTransport, n::tcp},
        {n::optNetworkTimeout, n::networkTimeoutSeconds},
        {n::optTerminal, n::no},
        {n::optVideoTimingOffset, n::zero},
        {n::optCache, n::yes},
        {n::optCacheSecs, n::oneSecond},
        {n::optDemuxerReadaheadSecs, n::oneSecond},
        {n::optDemuxerMaxBytes, n::demuxerMaxBytes},
        {n::optDemuxerMaxBackBytes, n::zero},
        {n::optCacheOnDisk, n::no},
        {n::optCachePause, n::cachePause},
        {n::optCachePauseWait, n::cachePauseWaitSeconds},
        {n::optCachePauseInitial, n::yes},
        {n::optAid, isMuted_ ? n::no : n::automatic},
        {n::optSid, n::no},
        {n::optMute, isMuted_ ? n::yes : n::no},
        {n::optInputDefaultBindings, n::no},
        {n::optAudioDisplay, n::no},
        {n::optIdle, n::yes},
        {n::optUntimed, n::untimed},
        {n::optGpuHwdecInterop, n::no},
    }};
    for (const auto& [name, value] : options) {
        if (mpv_set_option_string(handle, name, value) < 0) {
            scheduleRetry(QStringLiteral("视频播放器配置失败"));
            return;
        }
    }
    if (mpv_initialize(handle) < 0) {
        scheduleRetry(QStringLiteral("无法启动视频播放器"));
        return;
    }

    {
        ContextScope scope(glContext_.get(), offscreen_.get());
        if (!scope.ok()) {
            scope.restore();
            scheduleRetry(QStringLiteral("无法准备视频显示画布"));
            return;
        }
        mpv_opengl_init_params glInit{&lookUpGlFunction, nullptr};
        int advancedControl = 1;
        std::array<mpv_render_param, 4> params{{
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(n::apiOpenGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glInit},
            {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advancedControl},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        }};
        mpv_render_context* renderer = nullptr;
        const int result = mpv_render_context_create(&renderer, handle, params.data());
        scope.restore();
        if (result < 0 || !renderer) {
            scheduleRetry(QStringLiteral("无法创建视频显示画布"));
            return;
        }
        session_->renderer = renderer;
    }
    if (session_->renderSignal)
        mpv_render_context_set_update_callback(session_->renderer, &RenderSignal::notify,
                                               session_->renderSignal.get());

    for (const auto& observation : observations) {
        if (mpv_observe_property(handle, observation.request, observation.name, observation.format) < 0) {
            scheduleRetry(QStringLiteral("无法读取播放器状态"));
            return;
        }
    }
    startTicks();
    if (sendCommand({n::cmdLoadfile, url.toString(QUrl::FullyEncoded).toUtf8(), n::cmdReplace},
                    n::requestLoadfile) < 0)
        scheduleRetry(QStringLiteral("视频源暂时无法打开"));
}

void CameraPlayback::releaseSession() {
    stopTicks();
    if (auto session = std::move(session_))
        session->retire();
    deleteDrawable();
}

void CameraPlayback::deleteDrawable() {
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

int CameraPlayback::sendCommand(std::initializer_list<QByteArray> args, unsigned long long request) {
    if (!session_ || !session_->handle)
        return MPV_ERROR_UNINITIALIZED;
    std::vector<QByteArray> strings(args);
    std::vector<const char*> argv;
    argv.reserve(strings.size() + 1);
    for (const auto& s : strings)
        argv.push_back(s.constData());
    argv.push_back(nullptr);
    return mpv_command_async(session_->handle, request, argv.data());
}

void CameraPlayback::startTicks() {
    QPointer<CameraPlayback> self(this);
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
    if (!session_ || !session_->renderer || !glContext_)
        return;
    ContextScope scope(glContext_.get(), offscreen_.get());
    if (!scope.ok())
        return;
    const uint64_t flags = mpv_render_context_update(session_->renderer);
    scope.restore();
    if (flags & MPV_RENDER_UPDATE_FRAME)
        pendingFrameUpdate_ = true;
}

bool CameraPlayback::surfaceIsVisible() const {
    return hostView_ && glContext_ && offscreen_ && hostView_->window() && hostView_->isVisible() &&
           surfaceFrame_.width() > 0 && surfaceFrame_.height() > 0;
}

QSize CameraPlayback::drawableSize() const {
    const qreal ratio =
        hostView_ && hostView_->window() ? hostView_->window()->effectiveDevicePixelRatio() : 1.0;
    return QSize(int(std::lround(surfaceFrame_.width() * ratio)),
                 int(std::lround(surfaceFrame_.height() * ratio)));
}

void CameraPlayback::drawIfNeeded() {
    if (!session_ || !session_->renderer || !glContext_ || !offscreen_)
        return;
    // One bracket for the whole tick: with six players, context switches are a cost of their own.
    ContextScope scope(glContext_.get(), offscreen_.get());
    if (!scope.ok())
        return;
    if (mpv_render_context_update(session_->renderer) & MPV_RENDER_UPDATE_FRAME)
        pendingFrameUpdate_ = true;

    if (surfaceIsVisible()) {
        const bool frameUpdate = pendingFrameUpdate_;
        if (!frameUpdate && !needsSurfaceRedraw_)
            return;
        mpv_render_frame_info info{};
        const int infoResult =
            mpv_render_context_get_info(session_->renderer, {MPV_RENDER_PARAM_NEXT_FRAME_INFO, &info});
        successfulRender_ = false;
        displaySurface();
        if (!successfulRender_) {
            scope.restore();
            if (++consecutiveRenderFailures_ >= renderFailureLimit)
                scheduleRetry(QStringLiteral("视频画面暂时无法显示"));
            return;
        }
        consecutiveRenderFailures_ = 0;
        needsSurfaceRedraw_ = false;
        pendingFrameUpdate_ = false;
        mpv_render_context_report_swap(session_->renderer);
        scope.restore();
        const bool presented = frameUpdate && infoResult >= 0 &&
                               (info.flags & MPV_RENDER_FRAME_INFO_PRESENT) &&
                               !(info.flags & (MPV_RENDER_FRAME_INFO_REDRAW | MPV_RENDER_FRAME_INFO_REPEAT));
        if (!presented)
            return;
        ++presentedFrames_;
        lastFrameAt_ = now();
        if (!hasRenderedFrames_ || phase_ != PlaybackPhase::Playing)
            setDisplayedVideoFrames(presentedFrames_);
        hasRenderedFrames_ = true;
        if (!stableSince_)
            stableSince_ = lastFrameAt_;
        if (lastFrameAt_ - *stableSince_ > steadyResetSeconds)
            retryCount_ = 0;
        setPhase(PlaybackPhase::Playing);
        setMessage(std::nullopt);
    } else if (pendingFrameUpdate_) {
        // Frames nobody sees are consumed without drawing, so decoding never stalls.
        int skip = 1;
        std::array<mpv_render_param, 2> params{
            {{MPV_RENDER_PARAM_SKIP_RENDERING, &skip}, {MPV_RENDER_PARAM_INVALID, nullptr}}};
        mpv_render_context_render(session_->renderer, params.data());
        pendingFrameUpdate_ = false;
        mpv_render_context_report_swap(session_->renderer);
    }
}

// Draws into the framebuffer; the caller has made the player's context current.
void CameraPlayback::displaySurface() {
    successfulRender_ = false;
    if (!session_ || !session_->renderer)
        return;
    const QSize size = drawableSize();
    if (size.width() == 0 || size.height() < 1)
        return;
    if (!fbo_ || fbo_->size() != size) {
        fbo_ = std::make_unique<QOpenGLFramebufferObject>(size, QOpenGLFramebufferObject::NoAttachment,
                                                          GL_TEXTURE_2D, GL_RGBA8);
        if (!fbo_->isValid()) {
            fbo_.reset();
            return;
        }
    }
    auto* gl = glContext_->functions();
    fbo_->bind();
    gl->glClearColor(0, 0, 0, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    GLint framebuffer = 0;
    gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    if (framebuffer == 0)
        return;
    mpv_opengl_fbo target{framebuffer, size.width(), size.height(), 0};
    int flipY = 1;
    int blockForTargetTime = 0;
    std::array<mpv_render_param, 4> params{{
        {MPV_RENDER_PARAM_OPENGL_FBO, &target},
        {MPV_RENDER_PARAM_FLIP_Y, &flipY},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    }};
    const int result = mpv_render_context_render(session_->renderer, params.data());
    // The scene graph samples the texture from another context on this thread.
    gl->glFlush();
    successfulRender_ = result >= 0;
    if (hostView_)
        hostView_->update();
}

unsigned int CameraPlayback::frameTexture() const {
    return fbo_ ? fbo_->texture() : 0;
}

QSize CameraPlayback::frameSize() const {
    return fbo_ ? fbo_->size() : QSize();
}

QImage CameraPlayback::frameImage() {
    if (!fbo_)
        return {};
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
    if (!session_ || !session_->handle)
        return;
    MpvSession* session = session_.get();
    mpv_handle* handle = session->handle;
    for (int i = 0; i < eventsPerTick && session_.get() == session && session->handle == handle; ++i) {
        const mpv_event* event = mpv_wait_event(handle, 0);
        switch (event->event_id) {
        case MPV_EVENT_NONE:
            return;
        case MPV_EVENT_SHUTDOWN:
            scheduleRetry(QStringLiteral("视频播放器已停止"));
            return;
        case MPV_EVENT_SET_PROPERTY_REPLY:
            if (event->reply_userdata == n::requestMute && event->error < 0)
                setMessage(soundFailure);
            break;
        case MPV_EVENT_COMMAND_REPLY:
            if (event->reply_userdata == n::requestAudioTrack && event->error < 0) {
                setMessage(soundFailure);
            } else if (event->reply_userdata == n::requestLoadfile && event->error < 0) {
                scheduleRetry(QStringLiteral("视频源暂时无法打开"));
                return;
            }
            break;
        case MPV_EVENT_END_FILE:
            scheduleRetry(QStringLiteral("视频连接已中断"));
            return;
        case MPV_EVENT_PROPERTY_CHANGE:
            if (event->data)
                handleProperty(event->data, event->reply_userdata);
            break;
        default:
            break;
        }
    }
}

void CameraPlayback::handleProperty(const void* data, unsigned long long request) {
    const auto* property = static_cast<const mpv_event_property*>(data);
    if (!property->data || !session_ || !session_->handle)
        return;
    if (property->format == MPV_FORMAT_FLAG) {
        const bool value = *static_cast<const int*>(property->data) != 0;
        if (request == n::requestPause && value) {
            int unpaused = 0;
            mpv_set_property_async(session_->handle, n::requestUnpause, n::propPause, MPV_FORMAT_FLAG,
                                   &unpaused);
        } else if (request == n::requestPausedForCache) {
            cacheIsWaiting_ = value;
            if (value)
                stableSince_.reset();
        }
    } else if (property->format == MPV_FORMAT_INT64) {
        const qint64 value = *static_cast<const int64_t*>(property->data);
        if (request == n::requestVideoWidth)
            videoWidth_ = value;
        else if (request == n::requestVideoHeight)
            videoHeight_ = value;
        else
            return;
        if (videoWidth_ >= 1 && videoHeight_ >= 1)
            setDimensions(QString::number(videoWidth_) + QStringLiteral(" × ") +
                          QString::number(videoHeight_));
    }
}

void CameraPlayback::samplePlayback() {
    if (!session_)
        return;
    setDisplayedVideoFrames(presentedFrames_);
    const double t = now();
    if (!surfaceIsVisible()) {
        // An unseen player never times out; its clocks restart once it is seen again.
        lastFrameAt_ = t;
        if (!hasRenderedFrames_)
            startedAt_ = t;
        stableSince_.reset();
        return;
    }
    if (hasRenderedFrames_) {
        const double gap = t - lastFrameAt_;
        if (gap > bufferingGap || (gap > cacheWaitingGap && cacheIsWaiting_)) {
            stableSince_.reset();
            setPhase(PlaybackPhase::Buffering);
            setMessage(QStringLiteral("画面正在缓冲"));
        }
        if (gap > stallGap)
            scheduleRetry(QStringLiteral("画面暂时停止，正在恢复连接"));
    } else if (t - startedAt_ > firstFrameTimeout) {
        scheduleRetry(QStringLiteral("暂未收到可播放的视频画面"));
    }
}

} // namespace tavori
