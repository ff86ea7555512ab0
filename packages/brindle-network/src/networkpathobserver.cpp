/*
 * Reports the machine's network path. currentPath reads links and default routes through rtnetlink
 * dumps, keeps default-route links that are up, carrying and not loopback, and sorts them into
 * Wi-Fi, cellular or wired using sysfs. NetworkPathObserver runs a thread that subscribes to link,
 * address and route notifications, rereads the whole path after each burst, and calls onChange
 * only when the snapshot's signature differs from the previous one. The owner and the thread share
 * one Watch, so its flag, signature and eventfd live as long as either side; cancel sets the flag,
 * wakes the poll and joins the thread.
 */
#include "brindle/network/networkpathobserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brindle::network {

// The status name and four flags are joined with dashes, for example
// "satisfied-true-false-false-false".
QString PathSnapshot::signature() const {
    auto text = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    const QString name = status == Status::satisfied     ? QStringLiteral("satisfied")
                         : status == Status::unsatisfied ? QStringLiteral("unsatisfied")
                                                         : QStringLiteral("requiresConnection");
    return name + '-' + text(wifi) + '-' + text(cellular) + '-' + text(wired) + '-' + text(expensive);
}

// The swap happens under the lock. The first call has no previous value and returns false, so the
// first snapshot only sets a baseline.
bool PathSignature::changed(const PathSnapshot& path) {
    const QString next = path.signature();
    std::optional<QString> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(last_, next);
    }
    return previous && *previous != next;
}

namespace {

struct Link {
    QString name;
    unsigned flags = 0;
    unsigned short type = 0;
};

// NLMSG_OK, with the unsigned message length compared as unsigned.
bool messageFits(const nlmsghdr* header, int remaining) {
    // Short-circuiting checks that a whole header fits in the buffer before its length is read,
    // and that the length stays within what was received.
    return remaining >= int(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= unsigned(remaining);
}

// Sends one dump request and hands every answer message to `each`; false on a socket failure.
template <typename F>
bool dump(int type, unsigned char family, F each) {
    // Each dump uses a fresh socket, so its answers never mix with the subscription's
    // notifications.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        rtgenmsg message;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtgen_family = family;
    bool ok = send(fd, &request, sizeof(request), 0) >= 0;
    // A dump can span several reads, each holding several messages. Reading stops at NLMSG_DONE or
    // NLMSG_ERROR.
    std::vector<char> buffer(1 << 16);
    for (bool done = !ok; !done;) {
        const ssize_t length = recv(fd, buffer.data(), buffer.size(), 0);
        // An empty or failed read counts as failure even after some messages were handed on.
        if (length <= 0) {
            ok = false;
            break;
        }
        int remaining = int(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); messageFits(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            each(header);
        }
    }
    close(fd);
    return ok;
}

// Gives empty bytes when the file cannot be opened, so a missing uevent never marks Wi-Fi or
// cellular.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

std::optional<PathSnapshot> NetworkPathObserver::currentPath(const QString& sysfsNetRoot) {
    QHash<int, Link> links;
    // Builds a map from interface index to name, flags and ARP type.
    const bool linksRead = dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWLINK)
            return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
        Link link;
        link.flags = info->ifi_flags;
        link.type = info->ifi_type;
        int length = int(IFLA_PAYLOAD(header));
        for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length))
            if (attribute->rta_type == IFLA_IFNAME)
                link.name = QString::fromUtf8(static_cast<const char*>(RTA_DATA(attribute)));
        links.insert(info->ifi_index, link);
    });
    // Without the link list there is no snapshot. Failed route dumps are ignored and only leave
    // fewer default links.
    if (!linksRead)
        return std::nullopt;
    QList<int> defaults;
    for (unsigned char family : {AF_INET, AF_INET6}) {
        dump(RTM_GETROUTE, family, [&](nlmsghdr* header) {
            if (header->nlmsg_type != RTM_NEWROUTE)
                return;
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
            // Only default routes are kept, meaning a destination prefix length of 0 and unicast
            // type.
            if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
                return;
            // The header field holds only one byte; an RTA_TABLE attribute, when present, carries
            // the full table id and overrides it.
            unsigned table = route->rtm_table;
            QList<int> outgoing;
            int length = int(RTM_PAYLOAD(header));
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == RTA_TABLE) {
                    table = *static_cast<unsigned*>(RTA_DATA(attribute));
                } else if (attribute->rta_type == RTA_OIF) {
                    outgoing.append(*static_cast<int*>(RTA_DATA(attribute)));
                } else if (attribute->rta_type == RTA_MULTIPATH) {
                    // A route shared over several links names each of them in a next hop.
                    int left = int(RTA_PAYLOAD(attribute));
                    for (auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute)); RTNH_OK(hop, left);
                         left -= int(RTNH_ALIGN(hop->rtnh_len)), hop = RTNH_NEXT(hop))
                        outgoing.append(hop->rtnh_ifindex);
                }
            }
            // Defaults in tables other than the main one are ignored.
            if (table != RT_TABLE_MAIN)
                return;
            // Index 0 is not a real interface and is skipped.
            for (int index : outgoing)
                if (index > 0)
                    defaults.append(index);
        });
    }
    // The snapshot keeps its default status unless at least one link below qualifies.
    PathSnapshot path;
    for (int index : defaults) {
        const Link link = links.value(index);
        // Up is not enough: without a carrier (a pulled cable) nothing leaves the link.
        if (!(link.flags & IFF_UP) || !(link.flags & IFF_RUNNING) || (link.flags & IFF_LOOPBACK))
            continue;
        // Any one qualifying link is enough to mark the path satisfied.
        path.status = PathSnapshot::Status::satisfied;
        const QString folder = QDir(sysfsNetRoot).filePath(link.name);
        const QByteArray uevent = readFile(folder + QStringLiteral("/uevent"));
        const bool wifi = QFileInfo::exists(folder + QStringLiteral("/wireless")) ||
                          QFileInfo::exists(folder + QStringLiteral("/phy80211")) ||
                          uevent.contains("DEVTYPE=wlan");
        const bool cellular = uevent.contains("DEVTYPE=wwan");
        path.wifi |= wifi;
        path.cellular |= cellular;
        // Wired needs an Ethernet-type link that is neither Wi-Fi nor cellular, so a modem
        // reporting ARPHRD_ETHER with DEVTYPE=wwan counts as cellular only.
        path.wired |= !wifi && !cellular && link.type == ARPHRD_ETHER;
    }
    // Only cellular marks the path as expensive.
    path.expensive = path.cellular;
    return path;
}

struct NetworkPathObserver::Watch {
    Watch(std::function<void()> onChange, QString sysfsRoot)
        : onChange(std::move(onChange)), sysfsRoot(std::move(sysfsRoot)) {}
    ~Watch() {
        if (wakeFd >= 0)
            close(wakeFd);
    }
    const std::function<void()> onChange;
    const QString sysfsRoot;
    PathSignature signature;
    std::atomic<bool> cancelled{false};
    // Stays -1 until start creates the eventfd, which the destructor then closes.
    int wakeFd = -1;
};

NetworkPathObserver::NetworkPathObserver(std::function<void()> onChange, QString sysfsNetRoot)
    : watch_(std::make_shared<Watch>(std::move(onChange), std::move(sysfsNetRoot))) {}

NetworkPathObserver::~NetworkPathObserver() {
    cancel();
}

bool NetworkPathObserver::start() {
    // The observer starts at most once and never after cancel.
    if (thread_.joinable() || watch_->cancelled)
        return false;
    // Subscribed before the first dump, so no change falls between the two.
    const int subscription = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (subscription < 0)
        return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Link, address and route changes for both IP families all wake the thread.
    address.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(subscription, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        close(subscription);
        return false;
    }
    // Non-blocking and used only to wake the poll.
    watch_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch_->wakeFd < 0) {
        close(subscription);
        return false;
    }
    // The thread holds its own reference to the watch and owns the subscription descriptor,
    // closing it when run ends.
    thread_ = std::thread([watch = watch_, subscription] { run(watch, subscription); });
    return true;
}

void NetworkPathObserver::cancel() {
    // The flag is set before the wake-up, so a woken thread sees it.
    watch_->cancelled = true;
    if (watch_->wakeFd >= 0) {
        const quint64 one = 1;
        // The write's result is ignored, because a counter that is already set still leaves the
        // descriptor readable.
        [[maybe_unused]] const ssize_t written = write(watch_->wakeFd, &one, sizeof(one));
    }
    // An observer that was never started has nothing to join.
    if (!thread_.joinable())
        return;
    // From its own callback the thread cannot be joined: it ends by itself once the callback
    // returns, and the descriptor it polls closes with the last owner of the watch.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void NetworkPathObserver::run(std::shared_ptr<Watch> watch, int subscription) {
    // onChange is skipped after cancel, even when a change was computed.
    auto deliver = [&watch] {
        const auto path = currentPath(watch->sysfsRoot);
        if (path && watch->signature.changed(*path) && !watch->cancelled)
            watch->onChange();
    };
    // The first read only records the baseline signature, so onChange does not fire for it.
    deliver();
    std::vector<char> buffer(1 << 16);
    while (!watch->cancelled) {
        // Waits with no time-out. An interrupted poll goes round the loop again; any other poll
        // error ends the thread.
        pollfd fds[2] = {{subscription, POLLIN, 0}, {watch->wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        // A cancel or any wake-up on the eventfd ends the loop.
        if (watch->cancelled || (fds[1].revents & POLLIN))
            break;
        // Notifications only say that something moved; the path is read afresh (also after an overrun).
        bool any = false;
        for (;;) {
            const ssize_t length = recv(subscription, buffer.data(), buffer.size(), 0);
            // Drains until no more messages are waiting. ENOBUFS means notifications were lost to
            // an overrun, and it still counts as a change.
            if (length > 0 || (length < 0 && errno == ENOBUFS)) {
                any = true;
                continue;
            }
            break;
        }
        // A burst of notifications causes one reread.
        if (any)
            deliver();
    }
    // Only the subscription is closed here; the eventfd closes with the last owner of the watch.
    close(subscription);
}

} // namespace brindle::network
