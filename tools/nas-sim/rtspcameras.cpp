// GLib before Qt: Qt's "signals" keyword breaks GLib's headers.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "rtspcameras.h"

#include "nassimulator.h"

#include <QJsonObject>
#include <QUrl>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavori::nassim {

namespace {

// Role name shared by the factory permissions in makeStream and the basic-auth token in
// setCredentials; an authenticated user gets this role, and with it access to and construction of
// every stream's media.
constexpr const char* role = "viewer";

// live passes frames; stalled keeps sessions open but the "stall" valve drops every buffer; down
// unmounts the path and closes its sessions.
enum class StreamState { live, stalled, down };

// Gives the "state" text that status reports for each stream.
const char* stateName(StreamState state) {
    switch (state) {
    case StreamState::live:
        return "live";
    case StreamState::stalled:
        return "stalled";
    case StreamState::down:
        return "down";
    }
    return "live";
}

// The encoder's half of every pipeline. Sliced threads stay off: ffmpeg shows a multi-slice
// frame as wrong pictures over RTSP.
std::string encoder(int fps) {
    // key-int-max is set to the frame rate, so at 25 fps a keyframe comes at least every 25
    // frames. The valve named "stall" comes first so setValves can cut the flow, and the trailing
    // ")" closes the bin that launchLine opens.
    const std::string f = std::to_string(fps);
    return "valve name=stall drop=false ! "
           "x264enc tune=zerolatency speed-preset=ultrafast sliced-threads=false key-int-max=" +
           f +
           " bitrate=1500 ! "
           "video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

// Builds the factory's launch description as a bin in parentheses. For the moving picture a live
// test pattern gets a title and a clock drawn over it. For the still picture, onConfigure feeds
// one RGB frame into "picture" and imagefreeze repeats it at the requested rate.
std::string launchLine(QSize size, int fps, Picture picture) {
    const std::string w = std::to_string(size.width()), h = std::to_string(size.height()),
                      f = std::to_string(fps);
    if (picture == Picture::moving) {
        // The title is set on "label" when the media is made. The overlays scale their font with
        // the picture width, so one size reads the same on main and preview streams.
        const std::string font = "Sans Bold 18";
        // Both overlays use one font description; only "label" has a name, because setLabels finds
        // it by that name.
        return "( videotestsrc is-live=true pattern=smpte horizontal-speed=2 ! video/x-raw,width=" + w +
               ",height=" + h + ",framerate=" + f +
               "/1 ! textoverlay name=label valignment=top halignment=left shaded-background=true "
               "font-desc=\"" +
               font +
               "\" ! clockoverlay time-format=\"%H:%M:%S\" valignment=bottom halignment=right "
               "shaded-background=true font-desc=\"" +
               font + "\" ! videoconvert ! video/x-raw,format=I420 ! " + encoder(fps);
    }
    // One still picture, repeated live by imagefreeze: the encoder then has almost nothing to do.
    return "( appsrc name=picture format=time caps=video/x-raw,format=RGB,width=" + w + ",height=" + h +
           ",framerate=0/1 ! videoconvert ! video/x-raw,format=I420 ! imagefreeze is-live=true ! "
           "video/x-raw,framerate=" +
           f + "/1 ! " + encoder(fps);
}

// Red over blue, split at half the height, so a test can tell the picture and its orientation.
GstBuffer* stillPicture(QSize size) {
    // Each RGB row is padded to a multiple of 4 bytes, the default RGB row layout in GStreamer:
    // width 1280 gives 3840 bytes, but width 641 gives 1923, rounded up to 1924.
    const int width = size.width(), height = size.height(), stride = (width * 3 + 3) / 4 * 4;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(stride) * height, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (int y = 0; y < height; ++y) {
        guint8* row = map.data + static_cast<gsize>(y) * stride;
        // For height 720, rows 0 to 359 are red and 360 to 719 blue; for an odd height such as
        // 721, the blue half gets the extra row.
        const bool top = y < height / 2;
        for (int x = 0; x < width; ++x) {
            row[3 * x] = top ? 255 : 0;
            row[3 * x + 1] = 0;
            row[3 * x + 2] = top ? 0 : 255;
        }
    }
    gst_buffer_unmap(buffer, &map);
    // The single frame starts at time zero; imagefreeze then produces the repeated, timed frames.
    GST_BUFFER_PTS(buffer) = 0;
    return buffer;
}

} // namespace

// Keeps one GStreamer RTSP server on a private main context that runs on its own thread, and the
// streams keyed by mount name. Calls from the simulator and callbacks from the server's threads
// both go through `mutex`.
struct RtspCameras::Impl {
    struct Stream {
        Impl* owner = nullptr;
        QString name;
        bool preview = false;
        QString label;
        QSize size;
        StreamState state = StreamState::live;
        bool mounted = false;
        GstRTSPMediaFactory* factory = nullptr;
        // References are taken in onConfigure and released in onUnprepared, or in the destructor
        // for medias still prepared at the end.
        std::vector<GstRTSPMedia*> medias; // prepared now, each with a reference
        // The lower transport of every SETUP so far ("tcp", "udp" or "udp-multicast"), under
        // `transportsMutex`: it is written while the server holds the media's own lock.
        std::vector<QString> transports;
    };

    // Used only in the start error message; the real port is in boundPort once start has run.
    quint16 requestedPort;
    QSize size, previewSize;
    int fps;
    Picture picture;

    // The server's listening source is attached to this context, not Qt's, and `thread` runs
    // `loop` on it.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    GstRTSPServer* server = nullptr;
    GstRTSPMountPoints* mounts = nullptr;
    quint16 boundPort = 0;

    mutable std::recursive_mutex mutex; // the media callbacks come on the server's threads
    mutable std::mutex transportsMutex;
    std::map<QString, std::unique_ptr<Stream>> streams;
    // Retired streams are kept rather than destroyed because their raw pointer is the user data of
    // factory and media signals. They are freed only with the object.
    std::vector<std::unique_ptr<Stream>> retired; // callbacks may still hold them

    // The server matches the path as sent, so the mount is the name encoded the way the
    // clients encode it: letters, digits and !$&'()*+,-.:;=@_~ stay, every other byte is %XX.
    static QByteArray pathSegment(const QString& name) {
        // QUrl never encodes letters, digits and -._~, and the listed characters are excluded too:
        // "Front door" becomes "Front%20door" and "a/b" becomes "a%2Fb".
        return QUrl::toPercentEncoding(name, "!$&'()*+,:;=@");
    }
    static QByteArray mountPath(const QString& name) { return "/" + pathSegment(name); }

    // Applies `apply` to the element of this name in every prepared media of the stream.
    template <typename Apply>
    static void eachElement(Stream& stream, const char* name, Apply apply) {
        // A media without a pipeline, or a pipeline without that element, is skipped; every
        // reference obtained here is released after use.
        for (GstRTSPMedia* media : stream.medias) {
            GstElement* pipeline = gst_rtsp_media_get_element(media);
            if (!pipeline)
                continue;
            if (GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name)) {
                apply(element);
                gst_object_unref(element);
            }
            gst_object_unref(pipeline);
        }
    }

    void setValves(Stream& stream) {
        // Only stalled drops buffers; down reopens the valve, but its path is unmounted and its
        // sessions closed, so nothing flows.
        const gboolean drop = stream.state == StreamState::stalled;
        eachElement(stream, "stall",
                    [drop](GstElement* valve) { g_object_set(valve, "drop", drop, nullptr); });
    }

    void setLabels(Stream& stream) {
        const QByteArray text = stream.label.toUtf8();
        eachElement(stream, "label",
                    [&text](GstElement* label) { g_object_set(label, "text", text.constData(), nullptr); });
    }

    // Releases the reference taken in onConfigure. Each media is added only once, so the loop
    // stops at the first match.
    static void onUnprepared(GstRTSPMedia* media, gpointer data) {
        auto* stream = static_cast<Stream*>(data);
        std::lock_guard lock(stream->owner->mutex);
        auto& list = stream->medias;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == media) {
                list.erase(it);
                g_object_unref(media);
                break;
            }
        }
    }

    // Runs whenever the factory builds a new media. It keeps a reference and tags the media with
    // its Stream for onSetup. In still mode it pushes the one frame and then end-of-stream into
    // "picture"; the moving pipeline has no such element. Finally it applies the stream's current
    // valve and label, so a media made while stalled or after a rename starts in that state.
    static void onConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
        auto* stream = static_cast<Stream*>(data);
        std::lock_guard lock(stream->owner->mutex);
        stream->medias.push_back(GST_RTSP_MEDIA(g_object_ref(media)));
        g_object_set_data(G_OBJECT(media), "tavori-stream", stream);
        GstElement* element = gst_rtsp_media_get_element(media);
        if (GstElement* source = gst_bin_get_by_name(GST_BIN(element), "picture")) {
            GstFlowReturn flow;
            GstBuffer* frame = stillPicture(stream->size);
            g_signal_emit_by_name(source, "push-buffer", frame, &flow); // the signal takes its own reference
            gst_buffer_unref(frame);
            g_signal_emit_by_name(source, "end-of-stream", &flow);
            gst_object_unref(source);
        }
        gst_object_unref(element);
        g_signal_connect(media, "unprepared", G_CALLBACK(&Impl::onUnprepared), stream);
        stream->owner->setValves(*stream);
        stream->owner->setLabels(*stream);
    }

    // Hooks every new client so each SETUP it sends reaches onSetup.
    static void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
        g_signal_connect(client, "setup-request", G_CALLBACK(&Impl::onSetup), nullptr);
    }

    // Records which transport the client set up, so a test can tell TCP from UDP.
    static void onSetup(GstRTSPClient*, GstRTSPContext* context, gpointer) {
        // A SETUP without a media or a transport is ignored, and so is a media without the stream
        // tag set in onConfigure.
        if (!context->media || !context->trans)
            return;
        auto* stream = static_cast<Stream*>(g_object_get_data(G_OBJECT(context->media), "tavori-stream"));
        const GstRTSPTransport* transport = gst_rtsp_stream_transport_get_transport(context->trans);
        if (!stream || !transport)
            return;
        // Any lower transport other than TCP or UDP multicast is recorded as "udp".
        const char* lower = transport->lower_transport == GST_RTSP_LOWER_TRANS_TCP         ? "tcp"
                            : transport->lower_transport == GST_RTSP_LOWER_TRANS_UDP_MCAST ? "udp-multicast"
                                                                                           : "udp";
        // The list only grows; it starts empty when a stream is created again after being retired.
        std::lock_guard lock(stream->owner->transportsMutex);
        stream->transports.push_back(QString::fromLatin1(lower));
    }

    // True when the media is one of the stream's currently prepared medias; a linear search over
    // the stream's media list.
    bool ownsMedia(const Stream& stream, GstRTSPMedia* media) const {
        for (GstRTSPMedia* m : stream.medias) {
            if (m == media)
                return true;
        }
        return false;
    }

    // Passed as user data to the filter callbacks below; `found` counts the matches.
    struct SessionScan {
        const Impl* impl;
        const Stream* stream;
        int found = 0;
    };

    // Counts the session's medias that belong to the stream and keeps every one of them.
    static GstRTSPFilterResult scanMedia(GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer data) {
        auto* scan = static_cast<SessionScan*>(data);
        if (scan->impl->ownsMedia(*scan->stream, gst_rtsp_session_media_get_media(sessionMedia)))
            ++scan->found;
        return GST_RTSP_FILTER_KEEP;
    }

    // True when any media of the session belongs to the stream. The list the filter returns is
    // freed together with any references it holds.
    static bool sessionWatches(const Impl* impl, const Stream* stream, GstRTSPSession* session) {
        SessionScan scan{impl, stream};
        g_list_free_full(gst_rtsp_session_filter(session, &Impl::scanMedia, &scan), g_object_unref);
        return scan.found > 0;
    }

    // Counts each pool session that holds the stream's media once, however many of its medias
    // match.
    static GstRTSPFilterResult countSession(GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) {
        auto* scan = static_cast<SessionScan*>(data);
        if (sessionWatches(scan->impl, scan->stream, session))
            ++scan->found;
        return GST_RTSP_FILTER_KEEP;
    }

    // Returning REMOVE takes the session out of the server's session pool.
    static GstRTSPFilterResult removeSession(GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) {
        auto* scan = static_cast<SessionScan*>(data);
        return sessionWatches(scan->impl, scan->stream, session) ? GST_RTSP_FILTER_REMOVE
                                                                 : GST_RTSP_FILTER_KEEP;
    }

    static GstRTSPFilterResult clientSessions(GstRTSPClient*, GstRTSPSession* session, gpointer data) {
        auto* scan = static_cast<SessionScan*>(data);
        if (sessionWatches(scan->impl, scan->stream, session))
            ++scan->found;
        return GST_RTSP_FILTER_KEEP;
    }

    // Returning REMOVE drops the client from the server and closes its connection. A client is
    // removed when any of its sessions holds the stream's media.
    static GstRTSPFilterResult closeClient(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        auto* scan = static_cast<SessionScan*>(data);
        SessionScan own{scan->impl, scan->stream};
        g_list_free_full(gst_rtsp_client_session_filter(client, &Impl::clientSessions, &own), g_object_unref);
        return own.found > 0 ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
    }

    // Counts the sessions that hold one of the stream's prepared medias. The factory is shared, so
    // all viewers of a path use the same media.
    int sessionCount(const Stream& stream) const {
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
        SessionScan scan{this, &stream};
        g_list_free_full(gst_rtsp_session_pool_filter(pool, &Impl::countSession, &scan), g_object_unref);
        g_object_unref(pool);
        return scan.found;
    }

    // Closes the connections of every client of the stream and ends their sessions.
    void closeSessions(const Stream& stream) {
        // Connected clients are closed first; the pool pass then removes every remaining session
        // that holds the stream's media.
        SessionScan scan{this, &stream};
        g_list_free_full(gst_rtsp_server_client_filter(server, &Impl::closeClient, &scan), g_object_unref);
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
        g_list_free_full(gst_rtsp_session_pool_filter(pool, &Impl::removeSession, &scan), g_object_unref);
        g_object_unref(pool);
    }

    void mount(Stream& stream) {
        if (stream.mounted)
            return;
        // Adding a factory to the mount points hands over a reference, so one is added first; the
        // Stream's own reference is released in the destructor.
        g_object_ref(stream.factory);
        gst_rtsp_mount_points_add_factory(mounts, mountPath(stream.name).constData(), stream.factory);
        stream.mounted = true;
    }

    void unmount(Stream& stream) {
        if (!stream.mounted)
            return;
        gst_rtsp_mount_points_remove_factory(mounts, mountPath(stream.name).constData());
        stream.mounted = false;
    }

    // Preview mounts use previewSize, the others the main size. The shared factory gives all
    // clients of a path one pipeline, so a valve or label change reaches every viewer. The factory
    // grants the viewer role access and construction.
    std::unique_ptr<Stream> makeStream(const Mount& m) {
        auto stream = std::make_unique<Stream>();
        stream->owner = this;
        stream->name = m.name;
        stream->preview = m.preview;
        stream->label = m.label;
        stream->size = m.preview ? previewSize : size;
        stream->factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(stream->factory, launchLine(stream->size, fps, picture).c_str());
        gst_rtsp_media_factory_set_shared(stream->factory, TRUE);
        gst_rtsp_media_factory_add_role(stream->factory, role, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                        G_TYPE_BOOLEAN, TRUE, nullptr);
        g_signal_connect(stream->factory, "media-configure", G_CALLBACK(&Impl::onConfigure), stream.get());
        return stream;
    }

    // The path is unmounted first so no new client can arrive, then sessions are closed and the
    // Stream moves to `retired`. The iterator is erased, so callers take the next one beforehand.
    void retire(std::map<QString, std::unique_ptr<Stream>>::iterator it) {
        Stream& stream = *it->second;
        unmount(stream);
        closeSessions(stream);
        retired.push_back(std::move(it->second));
        streams.erase(it);
    }
};

RtspCameras::RtspCameras(quint16 port, QSize size, QSize previewSize, int fps, Picture picture)
    : impl_(std::make_unique<Impl>()) {
    impl_->requestedPort = port;
    impl_->size = size;
    impl_->previewSize = previewSize;
    impl_->fps = fps;
    impl_->picture = picture;
    gst_init(nullptr, nullptr);
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(impl_->server, "127.0.0.1");
    gst_rtsp_server_set_service(impl_->server, std::to_string(port).c_str());
    impl_->mounts = gst_rtsp_server_get_mount_points(impl_->server);
    g_signal_connect(impl_->server, "client-connected", G_CALLBACK(&Impl::onClientConnected), nullptr);
}

// The loop thread is stopped first, so no server callback runs while streams are retired. Then
// references to medias still prepared, and each factory, are released.
RtspCameras::~RtspCameras() {
    if (impl_->thread.joinable()) {
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
    }
    {
        std::lock_guard lock(impl_->mutex);
        while (!impl_->streams.empty())
            impl_->retire(impl_->streams.begin());
        for (auto& stream : impl_->retired) {
            for (GstRTSPMedia* media : stream->medias)
                g_object_unref(media);
            g_object_unref(stream->factory);
        }
    }
    g_object_unref(impl_->mounts);
    g_object_unref(impl_->server);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Creating the source binds the socket. On failure it throws ConfigError naming the requested port
// and the GLib message. Otherwise the source is attached to the private context, the bound port is
// read (requested 0 gives the real one), and the loop runs on a new thread with that context as
// its thread default.
void RtspCameras::start() {
    GError* error = nullptr;
    GSource* source = gst_rtsp_server_create_source(impl_->server, nullptr, &error);
    if (!source) {
        const std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw ConfigError("cannot listen for RTSP on 127.0.0.1:" + std::to_string(impl_->requestedPort) +
                          ": " + why);
    }
    g_source_attach(source, impl_->context);
    g_source_unref(source);
    impl_->boundPort = static_cast<quint16>(gst_rtsp_server_get_bound_port(impl_->server));
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
}

// Stays 0 until start has bound the socket.
quint16 RtspCameras::port() const {
    return impl_->boundPort;
}

// Open mode, or an empty user and password, turns authentication off. Otherwise exactly one
// basic-auth user is accepted and given the viewer role; the server keeps its own reference to the
// auth object.
void RtspCameras::setCredentials(bool open, const QString& user, const QString& password) {
    if (open || (user.isEmpty() && password.isEmpty())) {
        gst_rtsp_server_set_auth(impl_->server, nullptr);
        return;
    }
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, role, nullptr);
    gchar* basic = gst_rtsp_auth_make_basic(user.toUtf8().constData(), password.toUtf8().constData());
    gst_rtsp_auth_add_basic(auth, basic, token);
    g_free(basic);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(impl_->server, auth);
    g_object_unref(auth);
}

// First pass: streams whose name and preview flag match no mount are retired, so a camera that
// switches between main and preview is rebuilt at the other size. `next` is taken before retire
// erases `it`. Second pass: an existing name only takes a new label, and a new name gets a stream
// that is mounted at once. With duplicate names, only the first mount creates the stream; later
// ones can only change its label.
void RtspCameras::setMounts(const QList<Mount>& mounts) {
    std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->streams.begin(); it != impl_->streams.end();) {
        const auto next = std::next(it);
        const bool kept = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
            return m.name == it->first && m.preview == it->second->preview;
        });
        if (!kept)
            impl_->retire(it);
        it = next;
    }
    for (const Mount& m : mounts) {
        if (const auto it = impl_->streams.find(m.name); it != impl_->streams.end()) {
            Impl::Stream& stream = *it->second;
            if (stream.label != m.label) { // a renamed camera: its viewers see the new title
                stream.label = m.label;
                impl_->setLabels(stream);
            }
            continue;
        }
        auto stream = impl_->makeStream(m);
        impl_->mount(*stream);
        impl_->streams.emplace(m.name, std::move(stream));
    }
}

// Returns false for an unknown name. Stall acts only on a live stream, so a dropped stream stays
// down. Drop unmounts the path and closes its viewers; resume remounts it. The valves are set
// after every action, so stall then resume turns drop on and then off.
bool RtspCameras::control(const QString& name, Action action) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->streams.find(name);
    if (it == impl_->streams.end())
        return false;
    Impl::Stream& stream = *it->second;
    switch (action) {
    case Action::stall:
        if (stream.state == StreamState::live)
            stream.state = StreamState::stalled;
        break;
    case Action::drop:
        stream.state = StreamState::down;
        impl_->unmount(stream);
        impl_->closeSessions(stream);
        break;
    case Action::resume:
        stream.state = StreamState::live;
        impl_->mount(stream);
        break;
    }
    impl_->setValves(stream);
    return true;
}

// Same as resume for every stream: each is remounted if needed and its valve reopened.
void RtspCameras::resumeAll() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [name, stream] : impl_->streams) {
        stream->state = StreamState::live;
        impl_->mount(*stream);
        impl_->setValves(*stream);
    }
}

QJsonArray RtspCameras::status() const {
    std::lock_guard lock(impl_->mutex);
    QJsonArray list;
    for (const auto& [name, stream] : impl_->streams) {
        QJsonArray transports;
        {
            std::lock_guard transportsLock(impl_->transportsMutex);
            for (const QString& transport : stream->transports)
                transports.append(transport);
        }
        list.append(QJsonObject{
            {"name", name},
            {"preview", stream->preview},
            {"width", stream->size.width()},
            {"height", stream->size.height()},
            {"state", QLatin1String(stateName(stream->state))},
            {"clients", impl_->sessionCount(*stream)},
            {"transports", transports},
            {"url", QStringLiteral("rtsp://127.0.0.1:%1/%2")
                        .arg(impl_->boundPort)
                        .arg(QString::fromLatin1(Impl::pathSegment(name)))},
        });
    }
    return list;
}

} // namespace tavori::nassim
