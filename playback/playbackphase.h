#pragma once

#include <QObject>
#include <QString>

namespace tavori::playback {
Q_NAMESPACE

enum class PlaybackPhase { Idle, Connecting, Playing, Buffering, Reconnecting, Failed, Stopped };
Q_ENUM_NS(PlaybackPhase)

// The case name ("idle", "connecting", …).
QString rawValue(PlaybackPhase phase);
// What the screens show for a phase when the player has no message.
QString displayText(PlaybackPhase phase);
// The phases the screens show a spinner for: connecting, or waiting to connect again.
bool isBusy(PlaybackPhase phase);
// The phases the screens show the failure overlay for: nothing plays until someone asks again.
bool isFailed(PlaybackPhase phase);

} // namespace tavori::playback

namespace tavori {
using playback::PlaybackPhase;
}
