#pragma once

#include "platform/clock.h"
#include "playback/displaylink.h"
#include "playback/playbackphase.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;
struct mpv_handle;

namespace tavori {

class MpvSession;
class VideoHostView;
struct MpvEvent;

// Keeps one camera's stream on screen: its phase, the watchdog, the retries and the stream and
// sound switches, over an MpvSession that draws into a framebuffer of the player's own GL
// context, which whichever VideoHostView holds the player shows. Main thread only.
class CameraPlayback : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavori::playback::PlaybackPhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString phaseText READ phaseText NOTIFY phaseChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(bool isMuted READ isMuted NOTIFY isMutedChanged)
    Q_PROPERTY(bool isStreamEnabled READ isStreamEnabled NOTIFY isStreamEnabledChanged)
    Q_PROPERTY(int displayedVideoFrames READ displayedVideoFrames NOTIFY displayedVideoFramesChanged)
    Q_PROPERTY(QString dimensions READ dimensions NOTIFY dimensionsChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY phaseChanged)
    Q_PROPERTY(bool isFailed READ isFailed NOTIFY phaseChanged)

public:
    explicit CameraPlayback(std::shared_ptr<Clock> clock = Clock::system(), QObject* parent = nullptr);
    ~CameraPlayback() override;

    PlaybackPhase phase() const { return phase_; }
    QString phaseText() const { return playback::displayText(phase_); }
    // Empty when there is no message.
    QString message() const { return message_.value_or(QString()); }
    bool hasMessage() const { return message_.has_value(); }
    bool isMuted() const { return isMuted_; }
    bool isStreamEnabled() const { return isStreamEnabled_; }
    int displayedVideoFrames() const { return displayedVideoFrames_; }
    QString dimensions() const { return dimensions_; }
    // On the way to a picture: connecting, or waiting to connect again.
    bool isBusy() const { return playback::isBusy(phase_); }
    // Nothing will play until someone asks again: failed for good, or stopped.
    bool isFailed() const { return playback::isFailed(phase_); }
    // The encoded address text last given to start().
    std::optional<QString> currentURL() const { return currentURL_; }
    // Seconds the picture on screen has fallen behind the camera since this session showed it
    // nearest to the camera; 0 while nothing is shown.
    double lag() const { return lag_; }

    // Plays an address, or keeps playing it when it is already live.
    void start(const QString& url);
    // Ends playback and forgets the address.
    void stop();
    void setStreamEnabled(bool enabled);
    void setMuted(bool muted);
    // Asks libmpv to end playback without waiting for it, so that a stop() soon after finds the
    // video output gone and frees the render context at once. Players stopped together wind
    // down side by side this way instead of one after another.
    void windDown();
    // Rebuilds the session from scratch with a fresh back-off, when the stream is on and an
    // address is known.
    void reconnect();

    // For the host views: the host that shows the surface now, taking it into a host or letting
    // it go, following the host's size, and drawing it again when the host's window or
    // visibility changed.
    void attach(VideoHostView* host);
    void resizeSurface(VideoHostView* host);
    void leaveHost();
    void redrawSurface() { needsSurfaceRedraw_ = true; }

    // The host that currently shows the surface, and the surface's frame inside it.
    VideoHostView* hostView() const;
    QRectF surfaceFrame() const { return surfaceFrame_; }
    // The size in pixels of the last drawn picture (empty when there is none), and the texture
    // that holds it: 0 while the picture goes straight into a window instead.
    QSize frameSize() const;
    unsigned int frameTexture() const;
    // For a host that shows the texture again after the picture went straight into its window:
    // draws the current picture into a new framebuffer at once, so its first frame is not empty.
    void catchUpSurface();
    // A copy of the last drawn picture, upright; empty when no texture holds it.
    QImage frameImage();

    // A client of its own on the running session's libmpv core, as another user of the same
    // player has it; null without a session. The caller destroys it, at the latest when it reads
    // the core's shutdown event, which the session's teardown waits for.
    mpv_handle* createSessionClient() const;

    // Blocks until the libmpv handle of every session retired so far is destroyed; false when
    // that takes longer. For tests and measurements.
    static bool waitForRetiredHandles(int timeoutMs);

signals:
    void phaseChanged();
    void messageChanged();
    void isMutedChanged();
    void isStreamEnabledChanged();
    void displayedVideoFramesChanged();
    void dimensionsChanged();
    // Sent after every one of the notifications above.
    void changed();

private:
    void begin(const QString& url, PlaybackPhase shownPhase = PlaybackPhase::Connecting,
               std::optional<QString> shownMessage = std::nullopt);
    void resetForSession(PlaybackPhase shownPhase, std::optional<QString> shownMessage);
    void restartAtLiveEdge();
    std::optional<QString> openSession(const QString& url);
    void releaseSession();
    void startTicks();
    void stopTicks();
    void cancelPendingWork();
    void scheduleRetry(const QString& reason);
    void onRenderUpdate();
    void drawIfNeeded();
    void windowDrew(bool drawn, bool newFrame);
    void notePresentedFrame();
    void displaySurface();
    bool drawIntoFramebuffer(QSize size);
    void readEvents();
    bool handleEvent(const MpvEvent& event);
    void handleProperty(const MpvEvent& event);
    void noteMediaTime(double position);
    void forgetLag();
    void samplePlayback();
    bool surfaceIsVisible() const;
    QSize drawableSize() const;
    void deleteDrawable();
    double now() const { return clock_->uptime(); }

    void setPhase(PlaybackPhase phase);
    void setMessage(std::optional<QString> message);
    void setDisplayedVideoFrames(int frames);
    void setDimensions(const QString& dimensions);

    std::shared_ptr<Clock> clock_;

    // GL objects are declared before the session, so they outlive it.
    std::unique_ptr<QOpenGLContext> glContext_;
    std::unique_ptr<QOffscreenSurface> offscreen_;
    std::unique_ptr<QOpenGLFramebufferObject> fbo_;
    QSize pictureSize_;

    QPointer<VideoHostView> hostView_;
    QRectF surfaceFrame_;
    std::unique_ptr<MpvSession> session_;

    DisplayLink::Subscription displayLink_ = 0;
    RepeatingTimer eventTimer_;
    RepeatingTimer sampleTimer_;
    Scheduler::TimerId retryTimer_ = 0;

    bool needsSurfaceRedraw_ = true;
    bool pendingFrameUpdate_ = false;
    bool successfulRender_ = false;
    int consecutiveRenderFailures_ = 0;

    PlaybackPhase phase_ = PlaybackPhase::Idle;
    std::optional<QString> message_;
    bool isMuted_ = true;
    bool isStreamEnabled_ = true;
    int displayedVideoFrames_ = 0;
    QString dimensions_;

    std::optional<QString> currentURL_;
    quint64 generation_ = 0;
    int retryCount_ = 0;
    double startedAt_ = 0;
    double lastFrameAt_ = 0;
    std::optional<double> stableSince_;
    int presentedFrames_ = 0;
    bool hasRenderedFrames_ = false;
    qint64 videoWidth_ = 0;
    qint64 videoHeight_ = 0;
    // The least uptime less media time seen while shown in this session: the picture then was
    // as near the camera as this route brings it.
    std::optional<double> bestOffset_;
    std::optional<double> lastMediaTime_;
    double lastMediaAt_ = 0;
    double lag_ = 0;
};

} // namespace tavori
