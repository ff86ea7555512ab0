// How long the window stalls while the keyring asks to be unlocked. The application starts as
// its main() builds it, on the keychain of a bus and gnome-keyring of the bench's own, with the
// seeded server's password saved; the login keyring is then locked and its unlock prompt shows
// on the display, where nobody answers it. Meanwhile the wall, the catalog loop and a save from
// the server editor all need the password. A timer on the window's thread ticks every 5 ms and
// an animation keeps the window drawing: the longest gap between ticks and between drawn frames
// is the longest stall. Prints figures; asserts nothing.
#include "../eventpump.h"

#include "app/monitorscreenmodel.h"
#include "app/rootviewmodel.h"
#include "app/screens.h"
#include "app/tavoriapp.h"
#include "core/monitornetwork.h"
#include "core/monitorstore.h"
#include "platform/idletimer.h"
#include "platform/waitfor.h"
#include "playback/playbackenvironment.h"

#include "privatekeyring.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

using namespace tavori;

namespace {

struct Gaps {
    QElapsedTimer clock;
    qint64 last = -1;
    qint64 longest = 0;
    int count = 0;
    void mark() {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            longest = std::max(longest, now - last);
        last = now;
        ++count;
    }
    double longestMs() const { return double(longest) / 1e6; }
};

// Ticks and frames over `ms` of real time while `pending` calls wait; returns the two gaps.
std::pair<Gaps, Gaps> measure(QQmlEngine* engine, QQuickWindow* window, int ms) {
    Gaps ticks, frames;
    ticks.clock.start();
    frames.clock.start();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] { ticks.mark(); });
    // A spinning square keeps the window drawing every frame, as a playing tile would.
    QQmlComponent spinner(engine, window);
    spinner.setData(
        "import QtQuick\nRectangle { width: 8; height: 8; color: \"red\"\n"
        "RotationAnimation on rotation { loops: Animation.Infinite; from: 0; to: 360; duration: 1000 } }",
        QUrl());
    std::unique_ptr<QObject> square(spinner.create());
    if (auto* item = qobject_cast<QQuickItem*>(square.get()))
        item->setParentItem(window->contentItem());
    const auto swapped = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { frames.mark(); });
    tick.start(5);
    pump(ms);
    tick.stop();
    QObject::disconnect(swapped);
    return {ticks, frames};
}

int run() {
    privatekeyring::Keyring keyring;
    if (!keyring.start(true)) {
        std::fprintf(stderr, "keyring bench: the private bus and keyring did not start\n");
        return 1;
    }
    MonitorNetwork& network = MonitorNetwork::shared();
    TavoriApp app(QGuiApplication::arguments());
    registerScreenTypes();
    RootViewModel root(app.store(), app.coordinator(), network, IdleTimer::shared());
    root.followApplicationState(false);
    root.setScenePhase(ScenePhase::active);
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&root)}});
    engine.load(QUrl(mainWindowSource()));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    window->resize(1280, 800);
    root.appear();

    MonitorServer server = MonitorStore::defaultServer();
    for (const MonitorServer& s : app.store().servers())
        if (s.id == MonitorStore::defaultServerID())
            server = s;
    tavori::waitFor(app.store().upsertServer(server, QStringLiteral("saved-pw")));
    // The window's first frames and the first catalog round settle first.
    pump(3000);
    const auto [idleTicks, idleFrames] = measure(&engine, window, 3000);
    std::printf("keyring open: longest gap %.1f ms between ticks (%d), %.1f ms between frames (%d)\n",
                idleTicks.longestMs(), idleTicks.count, idleFrames.longestMs(), idleFrames.count);

    if (!privatekeyring::Keyring::lock()) {
        std::fprintf(stderr, "keyring bench: the keyring did not lock\n");
        return 1;
    }
    // Everything that needs the password now waits on the prompt.
    int waiting = 0, done = 0;
    auto track = [&](auto task) -> QCoro::Task<void> {
        ++waiting;
        try {
            co_await std::move(task);
        } catch (...) {
        }
        ++done;
    };
    root.monitor()->passwordWritten();
    app.store().requestCatalogSync();
    auto reading = track(app.store().serverPassword(server.id));
    server.name = QStringLiteral("家庭 NAS 2");
    auto saving = track(app.store().upsertServer(server, QStringLiteral("new-pw")));
    const auto [askTicks, askFrames] = measure(&engine, window, 10000);
    std::printf("keyring asking (prompt unanswered, %d of %d calls still waiting): longest gap %.1f ms "
                "between ticks (%d), %.1f ms between frames (%d)\n",
                waiting - done, waiting, askTicks.longestMs(), askTicks.count, askFrames.longestMs(),
                askFrames.count);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    return run();
}
