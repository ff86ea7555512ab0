#pragma once

namespace tavori::playback {

// Before the QGuiApplication exists: Qt Quick on its single-threaded render loop over OpenGL,
// and GL contexts that share textures, which the players' pictures rely on.
void prepareBeforeApplication();
// After it exists: libmpv needs LC_NUMERIC to be C, and Qt set it from the environment.
void prepareAfterApplication();

} // namespace tavori::playback
