/*
 * Turns each PlaybackPhase into its lowercase case name or into the text the screens show, and
 * sorts phases into the busy and failed groups. The two groups share no phase, and Idle, Playing
 * and Buffering are in neither.
 */
#include "playback/playbackphase.h"

namespace tavori::playback {

QString rawValue(PlaybackPhase phase) {
    switch (phase) {
    case PlaybackPhase::Idle:
        return QStringLiteral("idle");
    case PlaybackPhase::Connecting:
        return QStringLiteral("connecting");
    case PlaybackPhase::Playing:
        return QStringLiteral("playing");
    case PlaybackPhase::Buffering:
        return QStringLiteral("buffering");
    case PlaybackPhase::Reconnecting:
        return QStringLiteral("reconnecting");
    case PlaybackPhase::Failed:
        return QStringLiteral("failed");
    case PlaybackPhase::Stopped:
        return QStringLiteral("stopped");
    }
    // Reached only by a value outside the enum's cases, such as one cast from an integer; the
    // caller then gets an empty string.
    return {};
}

QString displayText(PlaybackPhase phase) {
    switch (phase) {
    case PlaybackPhase::Idle:
        return QStringLiteral("尚未连接");
    case PlaybackPhase::Connecting:
        return QStringLiteral("正在连接");
    case PlaybackPhase::Playing:
        return QStringLiteral("正在播放");
    case PlaybackPhase::Buffering:
        return QStringLiteral("缓冲中");
    case PlaybackPhase::Reconnecting:
        return QStringLiteral("正在重连");
    case PlaybackPhase::Failed:
        return QStringLiteral("连接失败");
    case PlaybackPhase::Stopped:
        return QStringLiteral("已停止");
    }
    return {};
}

// Buffering is not busy: the player is connected and waits for data, not for a connection.
bool isBusy(PlaybackPhase phase) {
    return phase == PlaybackPhase::Connecting || phase == PlaybackPhase::Reconnecting;
}

bool isFailed(PlaybackPhase phase) {
    return phase == PlaybackPhase::Failed || phase == PlaybackPhase::Stopped;
}

} // namespace tavori::playback
