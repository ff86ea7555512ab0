// Figures of a wall that runs for long: how long six playing tiles take to let go of their libmpv
// handles once the coordinator stops them all, and six live tiles for a long while with one
// stream dropped every 30 seconds and brought back. Prints figures; asserts nothing.
#include "../eventpump.h"

#include "app/monitorcoordinator.h"
#include "core/catalogrecords.h"
#include "core/credentialstore.h"
#include "core/monitorstore.h"
#include "nassimprocess.h"
#include "platform/settingsstore.h"
#include "platform/waitfor.h"
#include "playback/playbackenvironment.h"
#include "playback/videohostview.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tavori;

namespace {

const QString user = QStringLiteral("viewer");
const QString password = QStringLiteral("soak");
const QString suiteName = QStringLiteral("bench.soak");
constexpr int tiles = 6;

struct Resources {
    double rssMiB = 0;
    int descriptors = 0;
    int threads = 0;
};

Resources resources() {
    Resources r;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                r.rssMiB = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
            else if (line.startsWith("Threads:"))
                r.threads = line.mid(8).trimmed().toInt();
        }
    }
    r.descriptors =
        int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
    return r;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Six cameras of the NAS simulator in a 3×2 wall, played through the coordinator as the
// application does.
class Wall {
public:
    // False, with the reason on stderr, when the simulator or a camera does not come up.
    bool start() {
        QString error;
        if (!sim_.start(
                {"--user", user, "--password", password, "--size", "640x360", "--preview-size", "640x360"},
                &error)) {
            std::fprintf(stderr, "soak bench: NAS simulator: %s\n", qPrintable(error));
            return false;
        }
        SettingsStore::suite(suiteName).wipe();
        store_ = std::make_unique<MonitorStore>(SettingsStore::suite(suiteName), credentials_, false);
        const MonitorServer server{QUuid::createUuid(), QStringLiteral("NAS"), sim_.apiBase(),
                                   sim_.rtspBase(), user};
        tavori::waitFor(store_->upsertServer(server, password));
        CatalogSnapshot snapshot;
        snapshot.revision = 1;
        for (int i = 0; i < tiles; ++i) {
            const QUuid id = QUuid::createUuid();
            const QString name = QStringLiteral("soak%1").arg(i);
            const auto reply = sim_.putCamera(id.toString(QUuid::WithoutBraces).toUpper(),
                                              {{"title", name}, {"streamName", name}});
            if (reply.status != 200) {
                std::fprintf(stderr, "soak bench: camera %s refused\n", qPrintable(name));
                return false;
            }
            snapshot.cameras << CatalogCamera{id, name, QString(), true, name, QString()};
            streams_ << name;
            ids_ << id;
        }
        store_->applyCatalog(snapshot, store_->servers().first());
        window_.resize(1278, 480);
        for (int i = 0; i < tiles; ++i) {
            auto* host = new VideoHostView(window_.contentItem());
            host->setPosition(QPointF((i % 3) * 426, (i / 3) * 240));
            host->setSize(QSizeF(426, 240));
            hosts_.push_back(host);
        }
        window_.show();
        for (const QUuid& id : std::as_const(ids_))
            coordinator_.setStreaming(true, id);
        return true;
    }
    ~Wall() {
        for (auto* host : hosts_)
            host->unbind();
        coordinator_.stopAll();
        CameraPlayback::waitForRetiredHandles(30000);
        SettingsStore::suite(suiteName).wipe();
    }

    // Makes (or keeps) the six players and shows them.
    void configure() {
        QList<CameraSource> cameras;
        for (const QUuid& id : std::as_const(ids_))
            for (const auto& camera : store_->cameras())
                if (camera.id == id)
                    cameras << camera;
        coordinator_.configure(cameras, *store_, StreamQuality::high);
        for (int i = 0; i < tiles; ++i)
            hosts_[std::size_t(i)]->bind(player(i));
    }
    CameraPlayback* player(int i) const { return coordinator_.player(ids_[i]); }
    bool allPlaying() const {
        for (int i = 0; i < tiles; ++i)
            if (!player(i) || player(i)->phase() != PlaybackPhase::Playing)
                return false;
        return true;
    }
    MonitorCoordinator& coordinator() { return coordinator_; }
    nassim::NasSimProcess& sim() { return sim_; }
    QString stream(int i) const { return streams_[i]; }

private:
    nassim::NasSimProcess sim_;
    std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<MonitorStore> store_;
    MonitorCoordinator coordinator_;
    QQuickWindow window_;
    std::vector<VideoHostView*> hosts_;
    QStringList streams_;
    QList<QUuid> ids_;
};

int teardown(int rounds) {
    Wall wall;
    if (!wall.start())
        return 1;
    std::vector<double> returned, freed;
    for (int round = 0; round < rounds; ++round) {
        wall.configure();
        if (!pumpUntil([&] { return wall.allPlaying(); }, 30000)) {
            std::fprintf(stderr, "soak bench: the six tiles did not all play\n");
            return 1;
        }
        pump(2000);
        QElapsedTimer timer;
        timer.start();
        wall.coordinator().stopAll();
        returned.push_back(timer.nsecsElapsed() / 1e6);
        if (!CameraPlayback::waitForRetiredHandles(60000)) {
            std::fprintf(stderr, "soak bench: handles still alive after 60 s\n");
            return 1;
        }
        freed.push_back(timer.nsecsElapsed() / 1e6);
        std::printf("  round %d: stopAll returned after %.0f ms, last handle freed after %.0f ms\n",
                    round + 1, returned.back(), freed.back());
        pump(500);
    }
    std::printf("teardown of six playing 640x360 tiles (median of %d)\n", rounds);
    std::printf("  stopAll() returns  %.0f ms\n  last handle freed  %.0f ms\n", median(returned),
                median(freed));
    return 0;
}

struct Drop {
    int tile = 0;
    double rssMiB = 0; // just before the drop
    double downAt = 0, upAt = 0, backAt = -1;
    QString waitAtResume;          // the retry message shown when the stream came back
    int attemptsAfterUp = 0;       // sessions started after the stream came back, up to the picture
    bool leftPicture = false;      // the tile stopped playing at some point of the drop
    bool backBeforeReturn = false; // and played again before the stream came back
};

int soak(double seconds) {
    Wall wall;
    if (!wall.start())
        return 1;
    wall.configure();
    if (!pumpUntil([&] { return wall.allPlaying(); }, 30000)) {
        std::fprintf(stderr, "soak bench: the six tiles did not all play\n");
        return 1;
    }
    pump(5000);
    const Resources atStart = resources();

    QElapsedTimer clock;
    clock.start();
    auto now = [&] { return clock.nsecsElapsed() / 1e9; };
    std::vector<Drop> drops;
    drops.reserve(std::size_t(seconds / 30) + 1);
    // Each tile's latest drop, followed until the tile is back, even when that is after the next
    // tile's drop began.
    std::vector<int> latestDrop(tiles, -1);
    // The handlers read the locals above; declared after them, this context ends the connections
    // before those go, and before the wall's teardown changes the players' phases one last time.
    QObject handlers;
    for (int i = 0; i < tiles; ++i) {
        QObject::connect(wall.player(i), &CameraPlayback::phaseChanged, &handlers, [&, i] {
            Drop* open = latestDrop[i] < 0 ? nullptr : &drops[std::size_t(latestDrop[i])];
            if (!open || open->backAt >= 0)
                return;
            if (open->upAt <= 0) {
                // Back before the stream returned: what follows the return decides.
                const bool playing = wall.player(i)->phase() == PlaybackPhase::Playing;
                open->backBeforeReturn = playing && open->leftPicture;
                open->leftPicture = !playing;
                return;
            }
            const PlaybackPhase phase = wall.player(i)->phase();
            if (phase != PlaybackPhase::Playing)
                open->leftPicture = true;
            if (phase == PlaybackPhase::Connecting)
                ++open->attemptsAfterUp;
            else if (phase == PlaybackPhase::Playing)
                open->backAt = now();
        });
    }

    constexpr double period = 30, downFor = 5;
    // Every drop gets a full period to come back before the end.
    for (int n = 0; (n + 2) * period <= seconds; ++n) {
        pumpUntil([&] { return now() >= (n + 1) * period; }, int(period * 1000) + 1000);
        Drop drop;
        drop.tile = n % tiles;
        drops.push_back(drop);
        Drop* open = &drops.back();
        latestDrop[open->tile] = int(drops.size()) - 1;
        open->downAt = now();
        open->rssMiB = resources().rssMiB;
        wall.sim().stream(wall.stream(open->tile), QStringLiteral("drop"));
        pumpUntil([&] { return now() >= open->downAt + downFor; }, int(downFor * 1000) + 1000);
        CameraPlayback* player = wall.player(open->tile);
        open->waitAtResume =
            player->phase() == PlaybackPhase::Reconnecting ? player->message() : player->phaseText();
        wall.sim().stream(wall.stream(open->tile), QStringLiteral("resume"));
        open->upAt = now();
    }
    pumpUntil([&] { return now() >= seconds; }, int(seconds * 1000));
    pumpUntil([&] { return wall.allPlaying(); }, 60000);
    // Idle teardown threads go away after a few seconds without work.
    pump(10000);
    const Resources atEnd = resources();

    std::printf("soak: six live 640x360 tiles for %.0f s, one stream dropped for %.0f s every %.0f s\n",
                seconds, downFor, period);
    int late = 0;
    for (std::size_t k = 0; k < drops.size(); ++k) {
        const Drop& d = drops[k];
        // Within its schedule: the first session started after the stream was back plays. A
        // drop shorter than the watchdog's gap can pass without the tile leaving its picture.
        const bool rodeThrough = !d.leftPicture && d.backAt < 0;
        const bool inSchedule = rodeThrough || (d.backAt >= 0 && d.attemptsAfterUp <= 1);
        if (rodeThrough) {
            std::printf(
                "  drop %2zu tile %d at %5.1f s: kept playing through the drop; memory before the drop "
                "%.0f MiB\n",
                k + 1, d.tile, d.downAt, d.rssMiB);
            continue;
        }
        late += inSchedule ? 0 : 1;
        if (d.backAt < 0) {
            std::printf("  drop %2zu tile %d at %5.1f s: not back on screen by the end%s\n", k + 1, d.tile,
                        d.downAt, inSchedule ? "" : "  NOT WITHIN SCHEDULE");
            continue;
        }
        std::printf(
            "  drop %2zu tile %d at %5.1f s: back on screen %5.2f s after the drop, %5.2f s after the stream "
            "returned; at the return: \"%s\"; sessions after the return: %d; memory before the drop %.0f "
            "MiB%s\n",
            k + 1, d.tile, d.downAt, d.backAt - d.downAt, d.backAt - d.upAt, qPrintable(d.waitAtResume),
            d.attemptsAfterUp, d.rssMiB, inSchedule ? "" : "  NOT WITHIN SCHEDULE");
    }
    std::printf("  resident memory  %.1f MiB -> %.1f MiB (%+.1f %%)\n", atStart.rssMiB, atEnd.rssMiB,
                100.0 * (atEnd.rssMiB - atStart.rssMiB) / atStart.rssMiB);
    std::printf("  descriptors      %d -> %d\n  threads          %d -> %d\n", atStart.descriptors,
                atEnd.descriptors, atStart.threads, atEnd.threads);
    std::printf("  drops back within their schedule: %zu of %zu\n", drops.size() - std::size_t(late),
                drops.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Each figure reaches a file or pipe as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    playback::prepareAfterApplication();
    const QStringList args = app.arguments();
    if (args.size() >= 2 && args[1] == QLatin1String("teardown"))
        return teardown(std::max(1, args.size() > 2 ? args[2].toInt() : 5));
    if (args.size() >= 2 && args[1] == QLatin1String("soak"))
        return soak(std::max(30.0, args.size() > 2 ? args[2].toDouble() : 600));
    std::fprintf(stderr, "usage: tavori_bench_soak teardown [ROUNDS] | soak [SECONDS]\n");
    return 2;
}
