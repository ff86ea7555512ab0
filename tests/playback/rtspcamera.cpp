// A test-pattern RTSP camera for the playback tests and benchmarks: one H.264 mount, shared by
// every client, optionally behind Basic credentials. Prints "port <n>" once it listens.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    std::string user, password, mount = "/cam", pattern = "smpte";
    int width = 320, height = 240, fps = 25, port = 0;
    // Options are read as key and value pairs, and the loop stops when a pair is incomplete, so a
    // trailing key with no value is ignored. Port and fps go through atoi, so text that is not a
    // number gives 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--user")
            user = value;
        else if (key == "--password")
            password = value;
        else if (key == "--mount")
            mount = value;
        else if (key == "--pattern")
            pattern = value;
        else if (key == "--port")
            port = std::atoi(value);
        else if (key == "--fps")
            fps = std::atoi(value);
        else if (key == "--size")
            std::sscanf(value, "%dx%d", &width, &height);
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }

    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    // Port 0, the default, lets the system pick a free port. The port actually bound is printed
    // once the server listens.
    gst_rtsp_server_set_service(server, std::to_string(port).c_str());

    char launch[1024];
    // key-int-max equals fps, so there is one keyframe each second (for example 25 at 25 fps).
    // config-interval=1 repeats the stream headers, so a client that joins the shared media late
    // can still decode. rtsp-server looks for the payloader under the name pay0.
    std::snprintf(launch, sizeof launch,
                  "( videotestsrc is-live=true pattern=%s ! video/x-raw,width=%d,height=%d,framerate=%d/1 ! "
                  "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=%d ! "
                  "rtph264pay name=pay0 pt=96 config-interval=1 )",
                  pattern.c_str(), width, height, fps, fps);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch);
    gst_rtsp_media_factory_set_shared(factory, TRUE);

    if (!user.empty()) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        // The token's role string "user" must match the role the factory grants access and
        // construct rights to below.
        GstRTSPToken* token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", NULL);
        gchar* basic = gst_rtsp_auth_make_basic(user.c_str(), password.c_str());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        // The server and the auth object hold their own references, so the local ones are dropped.
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
        gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                        TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE,
                                        NULL);
    }

    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, mount.c_str(), factory);
    g_object_unref(mounts);

    // attach returns source id 0 when the socket cannot be bound.
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", gst_rtsp_server_get_bound_port(server));
    // Flushing sends the line at once to a parent that reads stdout through a pipe, where output
    // would otherwise sit in a buffer.
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
