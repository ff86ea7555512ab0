#pragma once

// Every libmpv option, property, command and value the player uses, named once.
namespace tavori::mpvnames {

// Options, in the order a session sets them.
inline constexpr const char* optConfig = "config";
inline constexpr const char* optVo = "vo";
inline constexpr const char* optHwdec = "hwdec";
inline constexpr const char* optRtspTransport = "rtsp-transport";
inline constexpr const char* optNetworkTimeout = "network-timeout";
inline constexpr const char* optTerminal = "terminal";
inline constexpr const char* optVideoTimingOffset = "video-timing-offset";
inline constexpr const char* optCache = "cache";
inline constexpr const char* optCacheSecs = "cache-secs";
inline constexpr const char* optDemuxerReadaheadSecs = "demuxer-readahead-secs";
inline constexpr const char* optDemuxerMaxBytes = "demuxer-max-bytes";
inline constexpr const char* optDemuxerMaxBackBytes = "demuxer-max-back-bytes";
inline constexpr const char* optCacheOnDisk = "cache-on-disk";
inline constexpr const char* optCachePause = "cache-pause";
inline constexpr const char* optCachePauseWait = "cache-pause-wait";
inline constexpr const char* optCachePauseInitial = "cache-pause-initial";
inline constexpr const char* optAid = "aid";
inline constexpr const char* optSid = "sid";
inline constexpr const char* optMute = "mute";
inline constexpr const char* optInputDefaultBindings = "input-default-bindings";
inline constexpr const char* optAudioDisplay = "audio-display";
inline constexpr const char* optIdle = "idle";
inline constexpr const char* optUntimed = "untimed";
// Copy-back decoding needs no GL interop; loading it probes for CUDA on every session start.
inline constexpr const char* optGpuHwdecInterop = "gpu-hwdec-interop";

inline constexpr const char* yes = "yes";
inline constexpr const char* no = "no";
inline constexpr const char* automatic = "auto";
inline constexpr const char* videoOutput = "libmpv";
inline constexpr const char* tcp = "tcp";
inline constexpr const char* networkTimeoutSeconds = "15";
inline constexpr const char* zero = "0";
inline constexpr const char* oneSecond = "1";
inline constexpr const char* demuxerMaxBytes = "4MiB";
inline constexpr const char* cachePauseWaitSeconds = "0.35";
// A camera is shown as its frames arrive. Timed output honours a timestamp jump after a server
// pause as one long frame and plays the past from then on; and a cache that pauses playback
// would never fill while frames leave it as they come, so it does not pause. libmpv then never
// reports "paused-for-cache", so the player does not watch it: buffering shows only after the
// plain frame gap, and no shorter wait applies while the cache would have held playback.
inline constexpr const char* cachePause = "no";
inline constexpr const char* untimed = "yes";

// Observed and set properties.
inline constexpr const char* propVideoWidth = "video-out-params/w";
inline constexpr const char* propVideoHeight = "video-out-params/h";
inline constexpr const char* propPause = "pause";
// The position of the picture on screen in the stream's own time, which the player sets against
// its clock to see how far behind the camera it has fallen.
inline constexpr const char* propTimePos = "time-pos";
inline constexpr const char* propMute = "mute";

// Commands.
inline constexpr const char* cmdLoadfile = "loadfile";
inline constexpr const char* cmdReplace = "replace";
inline constexpr const char* cmdSet = "set";
inline constexpr const char* cmdStop = "stop";

// Render API.
inline constexpr const char* apiOpenGL = "opengl";

// Reply identifiers of asynchronous calls and observations.
enum Request : unsigned long long {
    requestVideoWidth = 1,
    requestVideoHeight = 2,
    requestPause = 4,
    requestTimePos = 5,
    requestLoadfile = 100,
    requestMute = 101,
    requestUnpause = 102,
    requestAudioTrack = 103,
    requestWindDown = 104,
};

} // namespace tavori::mpvnames
