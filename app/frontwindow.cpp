#include "app/frontwindow.h"

#include <QGuiApplication>
#include <QScopeGuard>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace tavori {

namespace {

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name),
                              nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

bool windowManagerSupports(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t feature) {
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, root, atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096),
            nullptr),
        &std::free);
    if (!reply || reply->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(atoms, atoms + count, feature) != atoms + count;
}

// The X server's time now: a property change on a window of our own reports it.
std::optional<xcb_timestamp_t> serverTime(xcb_connection_t* connection, xcb_window_t root) {
    const xcb_window_t probe = xcb_generate_id(connection);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, 0, probe, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, probe, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(connection);
    std::optional<xcb_timestamp_t> time;
    while (!time) {
        const XcbReply<xcb_generic_event_t> event(xcb_wait_for_event(connection), &std::free);
        if (!event)
            break;
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
            time = reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
    }
    xcb_destroy_window(connection, probe);
    return time;
}

// The launcher's time of the user's action, which a startup id carries at its end.
std::optional<xcb_timestamp_t> launchTime(const QByteArray& startupID) {
    const qsizetype at = startupID.lastIndexOf("_TIME");
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const uint time = startupID.mid(at + 5).toUInt(&ok);
    return ok && time != 0 ? std::optional<xcb_timestamp_t>(time) : std::nullopt;
}

// Asks the window manager to activate the window, stamped with the time of the start that asked
// for it. A window manager that keeps focus from being stolen compares that time with the user's
// last input elsewhere; Qt's own request carries the time of the window's last event, which is
// older than any click since, so it would only mark the window as wanting attention.
bool askWindowManagerToActivate(WId window, const QByteArray& startupID) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const auto disconnect = qScopeGuard([connection] { xcb_disconnect(connection); });
    if (xcb_connection_has_error(connection))
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t activeWindow = atom(connection, "_NET_ACTIVE_WINDOW");
    if (activeWindow == XCB_ATOM_NONE || !windowManagerSupports(connection, root, activeWindow))
        return false;
    std::optional<xcb_timestamp_t> time = launchTime(startupID);
    if (!time)
        time = serverTime(connection, root);
    if (!time)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    event.type = activeWindow;
    event.data.data32[0] = 1; // from an application
    event.data.data32[1] = *time;
    event.data.data32[2] = XCB_NONE;
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // A round trip: the request is with the server before this connection closes.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return true;
}

} // namespace

void bringToFront(QWindow& window, const QByteArray& activationToken) {
    if (window.windowStates() & Qt::WindowMinimized)
        window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    const QString platform = QGuiApplication::platformName();
    // Qt's Wayland plugin hands the compositor the token it finds here when asked to activate.
    if (platform.startsWith(QLatin1String("wayland")) && !activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken);
    window.raise();
    // Without a window manager that takes activation requests, Qt gives the window the focus itself.
    if (platform != QLatin1String("xcb") || !askWindowManagerToActivate(window.winId(), activationToken))
        window.requestActivate();
}

} // namespace tavori
