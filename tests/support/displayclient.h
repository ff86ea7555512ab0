#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace tavori::testing {

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Another program's window as a further X client, or its window manager, sees it.
class DisplayClient {
public:
    DisplayClient() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~DisplayClient() { xcb_disconnect(connection_); }
    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;
    bool isConnected() const { return !xcb_connection_has_error(connection_); }

    // A mapped top-level window whose _NET_WM_PID is the process's, also inside a window
    // manager's frame.
    std::optional<xcb_window_t> windowOf(qint64 pid) { return windowOf(pid, root(), 0); }

    // The class half of WM_CLASS, which desktops match against the entry's StartupWMClass.
    QString windowClass(xcb_window_t window) {
        const QList<QByteArray> parts = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).split('\0');
        return parts.size() >= 2 ? QString::fromUtf8(parts[1]) : QString();
    }

    // What a window manager sends when the user closes the window.
    void askToClose(xcb_window_t window) {
        clientMessage(window, window, atom("WM_PROTOCOLS"), atom("WM_DELETE_WINDOW"),
                      XCB_EVENT_MASK_NO_EVENT);
    }

    // What a pager or a task bar asks of the window manager to minimise a window.
    void askToMinimise(xcb_window_t window) {
        clientMessage(root(), window, atom("WM_CHANGE_STATE"), iconicState,
                      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    }

    // A minimised window mapped again: the window manager restores it.
    void askToRestore(xcb_window_t window) {
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
    }

    // The window manager's word on the window (WM_STATE): minimised or not.
    bool isMinimised(xcb_window_t window) {
        const xcb_atom_t state = atom("WM_STATE");
        const QByteArray value = property(window, state, state);
        return value.size() >= 4 && *reinterpret_cast<const quint32*>(value.constData()) == iconicState;
    }

protected:
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

    xcb_atom_t atom(const char* name) {
        const XcbReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

private:
    static constexpr quint32 iconicState = 3;

    std::optional<xcb_window_t> windowOf(qint64 pid, xcb_window_t parent, int depth) {
        const XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr), &std::free);
        if (!tree)
            return std::nullopt;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const xcb_atom_t pidAtom = atom("_NET_WM_PID");
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const XcbReply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(connection_,
                                                xcb_get_window_attributes(connection_, children[i]), nullptr),
                &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            const QByteArray value = property(children[i], pidAtom, XCB_ATOM_CARDINAL);
            if (value.size() == 4 && *reinterpret_cast<const quint32*>(value.constData()) == quint32(pid))
                return children[i];
            // A window manager's frame holds the window one or two levels down.
            if (depth < 2) {
                if (const auto inner = windowOf(pid, children[i], depth + 1))
                    return inner;
            }
        }
        return std::nullopt;
    }

    void clientMessage(xcb_window_t destination, xcb_window_t window, xcb_atom_t type, quint32 data,
                       uint32_t mask) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        event.data.data32[0] = data;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, false, destination, mask, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        const XcbReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, name, type, 0, 1024),
                                   nullptr),
            &std::free);
        if (!reply)
            return {};
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    xcb_connection_t* connection_;
};

} // namespace tavori::testing
