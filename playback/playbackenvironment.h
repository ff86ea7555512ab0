#pragma once

#include <QByteArray>

namespace tavori::playback {

// Before the QGuiApplication exists: Qt Quick on its single-threaded render loop over OpenGL,
// GL contexts that share textures, which the players' pictures rely on, and few malloc arenas.
void prepareBeforeApplication();
// After it exists: libmpv needs LC_NUMERIC to be C, and Qt set it from the environment.
void prepareAfterApplication();

// The hardware decoders a session tries: copy-back decoding only, which is safe with the render
// API and falls back to software where no decoder is present. VDPAU is left out when no VDPAU
// driver can load here: libvdpau would print its failure on every session start.
QByteArray hardwareDecoding();

} // namespace tavori::playback
