#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace brindle::network {

// What of the network path matters for the choice of a route.
struct PathSnapshot {
    enum class Status { satisfied, unsatisfied, requiresConnection };
    Status status = Status::unsatisfied;
    bool wifi = false;
    bool cellular = false;
    bool wired = false;
    bool expensive = false;

    // "status-wifi-cellular-wired-expensive", e.g. "satisfied-true-false-false-false".
    QString signature() const;
};

// Remembers the last path; a path counts as a change only when there was one before and it
// differs from it.
class PathSignature {
public:
    bool changed(const PathSnapshot& path);

private:
    std::mutex lock_;
    std::optional<QString> last_;
};

// Watches the kernel's links and routes (rtnetlink) on a thread of its own and calls `onChange`
// there whenever the path's signature changes. The first path after start() sets the baseline.
// The path is satisfied when a default route of the main table leaves through an interface that
// is up with a carrier, other than the loopback; the kinds of the interfaces carrying default
// routes come from the kernel: Wi-Fi when the interface has a "wireless" or "phy80211" entry or a
// "wlan" device type, cellular for a "wwan" device type, wired for any other Ethernet link.
// Cellular is expensive.
class NetworkPathObserver {
public:
    explicit NetworkPathObserver(std::function<void()> onChange,
                                 QString sysfsNetRoot = QStringLiteral("/sys/class/net"));
    ~NetworkPathObserver();
    NetworkPathObserver(const NetworkPathObserver&) = delete;
    NetworkPathObserver& operator=(const NetworkPathObserver&) = delete;

    // Returns false when the kernel interface could not be opened.
    bool start();
    // No callback follows once this returns (except from within a callback that is running).
    // Safe from inside the callback too, and the observer may then be destroyed there: the
    // thread ends by itself and lets go of what it still uses.
    void cancel();

    // The path as the kernel shows it now.
    static std::optional<PathSnapshot> currentPath(const QString& sysfsNetRoot);

private:
    // What the watching thread uses, shared with it so that it outlives a cancel from within.
    struct Watch;
    static void run(std::shared_ptr<Watch> watch, int subscription);

    std::shared_ptr<Watch> watch_;
    std::thread thread_;
};

} // namespace brindle::network
