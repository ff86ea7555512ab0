#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

class QObject;
class QOpenGLContext;
class QSurface;

struct mpv_handle;
struct mpv_render_context;

namespace tavori {

// Makes a context current for a scope and puts back whatever was current before.
class ContextScope {
public:
    ContextScope(QOpenGLContext* context, QSurface* surface);
    ~ContextScope() { restore(); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

    bool ok() const { return ok_; }
    void restore();

private:
    QOpenGLContext* previous_;
    QSurface* previousSurface_;
    QOpenGLContext* context_;
    bool ok_ = false;
    bool restored_ = false;
};

// What one libmpv event says, in the terms the player reacts to.
struct MpvEvent {
    enum class Kind { none, shutdown, propertyReply, commandReply, endFile, propertyChange, other };
    Kind kind = Kind::none;
    unsigned long long request = 0;
    int error = 0;
    // The new value of an observed property, when it is one of these formats.
    std::optional<bool> flag;
    std::optional<qint64> number;
    std::optional<double> real;
};

struct RenderSignal;

// One libmpv handle with its render context on the player's GL context. Main thread only; the
// only calls made here are the ones that never wait for libmpv's core, and destroying the
// handle runs on workers of its own.
class MpvSession {
public:
    enum class RenderSetup { ready, noContext, failed };

    // Null when libmpv cannot make a handle. `onRenderUpdate` runs on the main thread whenever
    // libmpv has something new to draw, for as long as `receiver` lives.
    static std::unique_ptr<MpvSession> create(QOpenGLContext* context, QSurface* surface, QObject* receiver,
                                              std::function<void()> onRenderUpdate);
    ~MpvSession() { retire(); }
    MpvSession(const MpvSession&) = delete;
    MpvSession& operator=(const MpvSession&) = delete;

    // The steps of opening a session, in the order they must run.
    bool setOptions(bool muted);
    bool initialize();
    RenderSetup createRenderContext();
    bool observeProperties();
    int loadFile(const QString& address);

    int command(std::initializer_list<QByteArray> args, unsigned long long request);
    // Another client of this session's libmpv core, with its own events, for whoever else drives
    // the same player; it keeps the core from shutting down until it is destroyed. Null once
    // retired.
    mpv_handle* createClient() const;
    int setFlag(unsigned long long request, const char* property, bool value);

    // Reads up to `limit` waiting events. `handle` returns false to stop reading; it must once
    // it has released this session, which is not touched after that.
    template <typename Handler>
    void drainEvents(int limit, Handler&& handle) {
        for (int i = 0; i < limit; ++i) {
            const MpvEvent event = nextEvent();
            if (event.kind == MpvEvent::Kind::none || !handle(event))
                return;
        }
    }

    // False once retired.
    bool isOpen() const { return handle_ != nullptr; }

    // Drawing; the caller has made the session's GL context current.
    bool hasRenderer() const { return renderer_ != nullptr; }
    bool takeFrameUpdate();
    bool nextFrameIsNew();
    bool render(int framebuffer, QSize size);
    void skipFrame();
    void reportSwap();

    // The session of the player `receiver` names, or null.
    static MpvSession* of(const QObject* receiver);
    // While `drawsElsewhere` holds, the picture is drawn by drawInto() in the pass of the window
    // that shows it instead of into the player's framebuffer, which saves the window a full pass
    // over the picture and the player the framebuffer.
    void setDrawsElsewhere(std::function<bool()> drawsElsewhere) {
        drawsElsewhere_ = std::move(drawsElsewhere);
    }
    bool drawsElsewhere() const { return drawsElsewhere_ && drawsElsewhere_(); }
    // Draws the current frame into `framebuffer` of `surface`'s window as Qt Quick's context has it
    // bound (0 for the window itself) at `size`, and reports the swap; makes the session's GL
    // context current on the way and puts back whatever was current. Then `onWindowDraw` runs on
    // the main thread with whether it drew and whether the frame was shown for the first time:
    // the frame is counted where it is drawn, as the window may draw more often than the ticks.
    bool drawInto(QSurface* surface, int framebuffer, QSize size);
    void setOnWindowDraw(std::function<void(bool drawn, bool newFrame)> onWindowDraw) {
        onWindowDraw_ = std::move(onWindowDraw);
    }

    // Frees the render context here, with its GL context current, then destroys the handle on
    // the teardown workers; the render signal lives until libmpv is gone.
    void retire();

    // Blocks until the handle of every session retired so far is destroyed; false when that
    // takes longer.
    static bool waitForRetiredHandles(int timeoutMs);

private:
    MpvSession(mpv_handle* handle, QOpenGLContext* context, QSurface* surface,
               std::shared_ptr<RenderSignal> renderSignal);
    MpvEvent nextEvent();
    bool drawIntoWindow(QSurface* surface, int framebuffer, QSize size, bool& newFrame);

    mpv_handle* handle_ = nullptr;
    mpv_render_context* renderer_ = nullptr;
    std::shared_ptr<RenderSignal> renderSignal_;
    QOpenGLContext* glContext_;
    QSurface* glSurface_;
    std::function<bool()> drawsElsewhere_;
    std::function<void(bool, bool)> onWindowDraw_;
};

} // namespace tavori
