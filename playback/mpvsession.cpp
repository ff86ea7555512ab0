/*
 * Wraps one libmpv player for a player object. It sets the player's options, creates an OpenGL
 * render context on the player's own GL context, observes the properties it reports, sends
 * asynchronous commands, and turns raw libmpv events into MpvEvent values. It also draws frames
 * into a framebuffer of that context or into a window's target. libmpv's render-update notices
 * pass through a shared RenderSignal, which posts them to the main thread. A process-wide map lets
 * of() find the live session of a player object. retire() takes the session out of that map, frees
 * the render context with the GL context made current, and hands handle destruction to a worker
 * pool that waitForRetiredHandles can wait on.
 */
#include "playback/mpvsession.h"

#include "platform/serialworker.h"
#include "playback/mpvnames.h"
#include "playback/playbackenvironment.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

extern "C" {
#include <libavutil/log.h>
}

#include <array>
#include <malloc.h>
#include <map>
#include <vector>

namespace tavori {

namespace n = mpvnames;

namespace {

// Ties a reply identifier to a property name and its format, so every change event of that
// property comes back carrying the identifier.
struct Observation {
    unsigned long long request;
    const char* name;
    mpv_format format;
};
// Each format here must match how nextEvent reads the data: a flag as int, a size as int64_t and
// the position as double.
constexpr std::array<Observation, 4> observations{{
    {n::requestVideoWidth, n::propVideoWidth, MPV_FORMAT_INT64},
    {n::requestVideoHeight, n::propVideoHeight, MPV_FORMAT_INT64},
    {n::requestPause, n::propPause, MPV_FORMAT_FLAG},
    {n::requestTimePos, n::propTimePos, MPV_FORMAT_DOUBLE},
}};

// Handle destruction may block while libmpv shuts down, so it runs on workers of its own; the
// handles of players stopped together go down side by side rather than one after another.
WorkerPool& teardownWorker() {
    // One pool for the whole process, built on first use and shared by every session's teardown.
    static WorkerPool worker(8, 5000);
    return worker;
}

// libmpv's GL loader resolves names through whatever context is current. createRenderContext makes
// the player's context current around the call that uses it. A null name or no current context
// yields null.
void* lookUpGlFunction(void*, const char* name) {
    if (!name)
        return nullptr;
    auto* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

// The live sessions by the player they draw for.
std::map<const QObject*, MpvSession*>& sessions() {
    // Keyed by the receiver's address, so a second session made for the same receiver replaces the
    // first one's entry.
    static std::map<const QObject*, MpvSession*> all;
    return all;
}

// libmpv takes over the decoders' log only while the handle that first took it lives; once that
// one is gone, probing for hardware decoders the machine lacks would print on the terminal.
void quietenDecoderLog() {
    // The static initialiser runs once per process, so the level is set on the first session only.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    Q_UNUSED(quiet);
}

// libmpv and the demuxers below it match schemes case by case, while an address's scheme may
// come in any case.
QByteArray loadableAddress(const QString& address) {
    const qsizetype colon = address.indexOf(u':');
    if (colon <= 0)
        return address.toUtf8();
    return (address.left(colon).toLower() + address.mid(colon)).toUtf8();
}

} // namespace

// Records the context and surface that were current before, so restore can put them back. ok_ is
// false when either argument is null or makeCurrent fails.
ContextScope::ContextScope(QOpenGLContext* context, QSurface* surface)
    : previous_(QOpenGLContext::currentContext()),
      previousSurface_(previous_ ? previous_->surface() : nullptr), context_(context) {
    ok_ = context && surface && context->makeCurrent(surface);
}

// Runs its body at most once. When nothing was current before, it releases the player's context
// only if that context is still current.
void ContextScope::restore() {
    if (restored_)
        return;
    restored_ = true;
    if (previous_ && previousSurface_)
        previous_->makeCurrent(previousSurface_);
    else if (context_ && QOpenGLContext::currentContext() == context_)
        context_->doneCurrent();
}

// The update callback's context. libmpv may call it from any thread; it only posts to the main
// thread, where the weakly held receiver is looked at.
struct RenderSignal : std::enable_shared_from_this<RenderSignal> {
    QPointer<QObject> receiver;
    std::function<void()> onUpdate;

    // notify gets a raw pointer, so it locks a weak reference first. The lambda holds a strong
    // one, which keeps the object alive until the queued call runs. The receiver is checked on the
    // main thread because it may have been destroyed in the meantime.
    static void notify(void* context) {
        if (!context)
            return;
        auto self = static_cast<RenderSignal*>(context)->weak_from_this().lock();
        if (!self)
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self->receiver)
                    self->onUpdate();
            },
            Qt::QueuedConnection);
    }
};

// Returns null when libmpv cannot create a handle. The decoder log is quietened before any handle
// exists.
std::unique_ptr<MpvSession> MpvSession::create(QOpenGLContext* context, QSurface* surface, QObject* receiver,
                                               std::function<void()> onRenderUpdate) {
    quietenDecoderLog();
    mpv_handle* handle = mpv_create();
    if (!handle)
        return nullptr;
    auto signal = std::make_shared<RenderSignal>();
    signal->receiver = receiver;
    signal->onUpdate = std::move(onRenderUpdate);
    return std::unique_ptr<MpvSession>(new MpvSession(handle, context, surface, std::move(signal)));
}

MpvSession::MpvSession(mpv_handle* handle, QOpenGLContext* context, QSurface* surface,
                       std::shared_ptr<RenderSignal> renderSignal)
    : handle_(handle), renderSignal_(std::move(renderSignal)), glContext_(context), glSurface_(surface) {
    // A receiver that is already gone is not registered, so of() never finds this session.
    if (renderSignal_ && renderSignal_->receiver)
        sessions()[renderSignal_->receiver.data()] = this;
}

MpvSession* MpvSession::of(const QObject* receiver) {
    const auto it = sessions().find(receiver);
    return it == sessions().end() ? nullptr : it->second;
}

bool MpvSession::setOptions(bool muted) {
    // The array keeps only this buffer's pointer, so the buffer must stay alive until the loop
    // ends.
    const QByteArray hardwareDecoding = playback::hardwareDecoding();
    const std::array<std::pair<const char*, const char*>, 24> options{{
        {n::optConfig, n::no},
        {n::optVo, n::videoOutput},
        {n::optHwdec, hardwareDecoding.constData()},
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
        {n::optAid, muted ? n::no : n::automatic},
        {n::optSid, n::no},
        {n::optMute, muted ? n::yes : n::no},
        {n::optInputDefaultBindings, n::no},
        {n::optAudioDisplay, n::no},
        {n::optIdle, n::yes},
        {n::optUntimed, n::untimed},
        {n::optGpuHwdecInterop, n::no},
    }};
    // Stops at the first option libmpv rejects and returns false, so the options after it stay
    // unset.
    for (const auto& [name, value] : options)
        if (mpv_set_option_string(handle_, name, value) < 0)
            return false;
    return true;
}

bool MpvSession::initialize() {
    return mpv_initialize(handle_) >= 0;
}

MpvSession::RenderSetup MpvSession::createRenderContext() {
    // The render context must be created while the player's context is current, because
    // lookUpGlFunction resolves through the current context.
    ContextScope scope(glContext_, glSurface_);
    if (!scope.ok())
        return RenderSetup::noContext;
    mpv_opengl_init_params glInit{&lookUpGlFunction, nullptr};
    int advancedControl = 1;
    std::array<mpv_render_param, 4> params{{
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(n::apiOpenGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glInit},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advancedControl},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    }};
    mpv_render_context* renderer = nullptr;
    const int result = mpv_render_context_create(&renderer, handle_, params.data());
    // The previous context is put back before the result is checked, so it returns on the failure
    // path too.
    scope.restore();
    if (result < 0 || !renderer)
        return RenderSetup::failed;
    renderer_ = renderer;
    // Without this callback, onRenderUpdate never hears of new frames.
    if (renderSignal_)
        mpv_render_context_set_update_callback(renderer_, &RenderSignal::notify, renderSignal_.get());
    return RenderSetup::ready;
}

bool MpvSession::observeProperties() {
    for (const auto& observation : observations)
        if (mpv_observe_property(handle_, observation.request, observation.name, observation.format) < 0)
            return false;
    return true;
}

int MpvSession::loadFile(const QString& address) {
    // The address is lowercased in its scheme, and the reply arrives as a commandReply tagged
    // requestLoadfile.
    return command({n::cmdLoadfile, loadableAddress(address), n::cmdReplace}, n::requestLoadfile);
}

int MpvSession::command(std::initializer_list<QByteArray> args, unsigned long long request) {
    if (!handle_)
        return MPV_ERROR_UNINITIALIZED;
    // The strings, including the temporary from loadableAddress, are copied here, so the pointers
    // in argv stay valid through the call. The null entry ends the list, as libmpv requires.
    std::vector<QByteArray> strings(args);
    std::vector<const char*> argv;
    argv.reserve(strings.size() + 1);
    for (const auto& s : strings)
        argv.push_back(s.constData());
    argv.push_back(nullptr);
    return mpv_command_async(handle_, request, argv.data());
}

mpv_handle* MpvSession::createClient() const {
    // A weak client does not keep the core running. The core's shutdown reaches it as an event,
    // and the caller must destroy it.
    return handle_ ? mpv_create_weak_client(handle_, "peer") : nullptr;
}

int MpvSession::setFlag(unsigned long long request, const char* property, bool value) {
    if (!handle_)
        return MPV_ERROR_UNINITIALIZED;
    int flag = value ? 1 : 0;
    // The flag is a local, so it must be read by libmpv during this call; the result arrives as a
    // propertyReply tagged with request.
    return mpv_set_property_async(handle_, request, property, MPV_FORMAT_FLAG, &flag);
}

MpvEvent MpvSession::nextEvent() {
    MpvEvent out;
    if (!handle_)
        return out;
    // A zero timeout returns at once, with MPV_EVENT_NONE once the queue is empty. A caller drains
    // the queue by polling until kind is none.
    const mpv_event* event = mpv_wait_event(handle_, 0);
    out.request = event->reply_userdata;
    out.error = event->error;
    switch (event->event_id) {
    case MPV_EVENT_NONE:
        out.kind = MpvEvent::Kind::none;
        break;
    case MPV_EVENT_SHUTDOWN:
        out.kind = MpvEvent::Kind::shutdown;
        break;
    case MPV_EVENT_SET_PROPERTY_REPLY:
        out.kind = MpvEvent::Kind::propertyReply;
        break;
    case MPV_EVENT_COMMAND_REPLY:
        out.kind = MpvEvent::Kind::commandReply;
        break;
    case MPV_EVENT_END_FILE:
        out.kind = MpvEvent::Kind::endFile;
        break;
    case MPV_EVENT_PROPERTY_CHANGE: {
        out.kind = MpvEvent::Kind::propertyChange;
        const auto* property = static_cast<const mpv_event_property*>(event->data);
        // A property with no value, for example one not yet known, leaves flag, number and real at
        // their defaults.
        if (!property || !property->data)
            break;
        if (property->format == MPV_FORMAT_FLAG)
            out.flag = *static_cast<const int*>(property->data) != 0;
        else if (property->format == MPV_FORMAT_INT64)
            out.number = *static_cast<const int64_t*>(property->data);
        else if (property->format == MPV_FORMAT_DOUBLE)
            out.real = *static_cast<const double*>(property->data);
        break;
    }
    default:
        out.kind = MpvEvent::Kind::other;
        break;
    }
    return out;
}

bool MpvSession::takeFrameUpdate() {
    // Reading the update clears libmpv's pending flags, so a frame update is reported once.
    return renderer_ && (mpv_render_context_update(renderer_) & MPV_RENDER_UPDATE_FRAME);
}

// A frame shown for the first time, not a redraw or a repeat of the one before.
bool MpvSession::nextFrameIsNew() {
    mpv_render_frame_info info{};
    // This asks about the frame the next render will draw, so it has to run before render.
    const int result = mpv_render_context_get_info(renderer_, {MPV_RENDER_PARAM_NEXT_FRAME_INFO, &info});
    return result >= 0 && (info.flags & MPV_RENDER_FRAME_INFO_PRESENT) &&
           !(info.flags & (MPV_RENDER_FRAME_INFO_REDRAW | MPV_RENDER_FRAME_INFO_REPEAT));
}

bool MpvSession::render(int framebuffer, QSize size) {
    if (!renderer_)
        return false;
    // Framebuffer 0 targets the default framebuffer of the surface current at the time.
    mpv_opengl_fbo target{framebuffer, size.width(), size.height(), 0};
    int flipY = 1;
    // A zero value keeps the render call from waiting for the frame's due time, so the calling
    // thread is not held.
    int blockForTargetTime = 0;
    std::array<mpv_render_param, 4> params{{
        {MPV_RENDER_PARAM_OPENGL_FBO, &target},
        {MPV_RENDER_PARAM_FLIP_Y, &flipY},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    }};
    return mpv_render_context_render(renderer_, params.data()) >= 0;
}

bool MpvSession::drawInto(QSurface* surface, int framebuffer, QSize size) {
    bool newFrame = false;
    const bool drawn = drawIntoWindow(surface, framebuffer, size, newFrame);
    // The callback is copied into the queued call, so the report still runs if retire clears
    // onWindowDraw_ before the call arrives.
    if (onWindowDraw_)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [report = onWindowDraw_, drawn, newFrame] { report(drawn, newFrame); }, Qt::QueuedConnection);
    return drawn;
}

bool MpvSession::drawIntoWindow(QSurface* surface, int framebuffer, QSize size, bool& newFrame) {
    if (!renderer_ || size.isEmpty())
        return false;
    // Framebuffer objects are not shared between contexts: a target of Qt Quick's own (a grab
    // of the window) is reached through its colour texture, which is.
    GLint texture = 0;
    // A target of 0 is drawn directly. Otherwise the attachment is read from Qt Quick's current
    // context, and a renderbuffer attachment, which cannot be reached from the player's context,
    // makes the draw fail.
    if (framebuffer != 0) {
        auto* current = QOpenGLContext::currentContext();
        if (!current)
            return false;
        GLint type = 0;
        current->functions()->glGetFramebufferAttachmentParameteriv(
            GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
        if (type != GL_TEXTURE)
            return false;
        current->functions()->glGetFramebufferAttachmentParameteriv(
            GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &texture);
    }
    ContextScope scope(glContext_, surface);
    if (!scope.ok())
        return false;
    auto* gl = glContext_->functions();
    GLuint wrapper = 0;
    // The texture is wrapped in a temporary framebuffer of the player's context. The wrapper is
    // deleted on both the failure path and the success path.
    if (texture != 0) {
        gl->glGenFramebuffers(1, &wrapper);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, wrapper);
        gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GLuint(texture), 0);
        if (gl->glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            gl->glBindFramebuffer(GL_FRAMEBUFFER, 0);
            gl->glDeleteFramebuffers(1, &wrapper);
            return false;
        }
    }
    // Read before rendering, because rendering moves libmpv on to the following frame.
    newFrame = nextFrameIsNew();
    const bool rendered = render(int(wrapper), size);
    if (wrapper) {
        gl->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        gl->glDeleteFramebuffers(1, &wrapper);
    }
    // Qt Quick goes on drawing over the picture from its own context.
    gl->glFlush();
    // libmpv queues its next frame only once the swap of this one is reported.
    if (rendered)
        reportSwap();
    // A new frame that failed to render counts as not new; for example, PRESENT set but a failed
    // render gives false.
    newFrame = newFrame && rendered;
    return rendered;
}

// Frames nobody sees are consumed without drawing, so decoding never stalls.
void MpvSession::skipFrame() {
    // The frame is still taken and its swap reported, so libmpv queues the next one as if it had
    // been shown.
    int skip = 1;
    std::array<mpv_render_param, 2> params{
        {{MPV_RENDER_PARAM_SKIP_RENDERING, &skip}, {MPV_RENDER_PARAM_INVALID, nullptr}}};
    mpv_render_context_render(renderer_, params.data());
    mpv_render_context_report_swap(renderer_);
}

void MpvSession::reportSwap() {
    mpv_render_context_report_swap(renderer_);
}

void MpvSession::retire() {
    if (!handle_)
        return;
    // Every entry that points at this session is erased, whichever receiver it sits under.
    for (auto it = sessions().begin(); it != sessions().end();)
        it = it->second == this ? sessions().erase(it) : std::next(it);
    drawsElsewhere_ = nullptr;
    onWindowDraw_ = nullptr;
    // The members are cleared before teardown, so later calls on this object see a null handle and
    // return early, and a second retire does nothing.
    mpv_handle* h = handle_;
    mpv_render_context* r = renderer_;
    auto signal = std::move(renderSignal_);
    handle_ = nullptr;
    renderer_ = nullptr;
    if (r) {
        // Freed even when the context cannot be made current: a live render context would keep
        // the handle from shutting down.
        ContextScope scope(glContext_, glSurface_);
        mpv_render_context_set_update_callback(r, nullptr, nullptr);
        mpv_render_context_free(r);
    }
    // The RenderSignal moves into the task, so a notify already under way on a libmpv thread still
    // finds it alive until the handle is destroyed.
    auto done = teardownWorker().run([h, signal] {
        mpv_terminate_destroy(h);
        // A session's decoder threads leave their freed memory in allocator arenas of their own;
        // hand it back, or a wall that reconnects for hours keeps growing.
        malloc_trim(0);
    });
    // The task's completion is not awaited here; waitForRetiredHandles waits on the same pool.
    Q_UNUSED(done);
}

bool MpvSession::waitForRetiredHandles(int timeoutMs) {
    // True when the pool goes idle within timeoutMs milliseconds.
    return teardownWorker().waitForIdle(timeoutMs);
}

} // namespace tavori
