// Playback figures: time to the first drawn frame against the mpv player with the same options,
// CPU and memory of six 720p tiles against six mpv players drawing through OpenGL, one 1080p
// camera in a full-size window against one mpv window, the UI frame rate of the wall, and the CPU
// of a wall whose six tiles are switched off. Prints figures; asserts nothing.
#include "nassimprocess.h"
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"
#include "playback/videohostview.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace tavori;

namespace {

// The player's options for the command-line player, with its own OpenGL output (software GL
// allowed, as ours runs on it too).
QStringList mpvArguments(const QString& url, const QString& extra, const QSize& size = QSize(426, 240)) {
    return {"--no-config",
            "--vo=gpu",
            "--gpu-sw=yes",
            "--hwdec=auto-copy-safe",
            "--rtsp-transport=tcp",
            "--network-timeout=15",
            "--terminal=no",
            "--video-timing-offset=0",
            "--cache=yes",
            "--cache-secs=1",
            "--demuxer-readahead-secs=1",
            "--demuxer-max-bytes=4MiB",
            "--demuxer-max-back-bytes=0",
            "--cache-on-disk=no",
            "--cache-pause=no",
            "--cache-pause-wait=0.35",
            "--cache-pause-initial=yes",
            "--aid=no",
            "--sid=no",
            "--mute=yes",
            "--input-default-bindings=no",
            "--audio-display=no",
            "--untimed=yes",
            "--gpu-hwdec-interop=no",
            "--force-window=yes",
            QStringLiteral("--geometry=%1x%2").arg(size.width()).arg(size.height()),
            extra,
            url};
}

struct Usage {
    double cpuSeconds = 0;
    double rssMiB = 0;
};

Usage usageOf(qint64 pid) {
    Usage usage;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        const double ticks = double(sysconf(_SC_CLK_TCK));
        if (fields.size() > 13)
            usage.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                usage.rssMiB = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return usage;
}

// Launch to the marker line on stdout, in seconds; negative when it never came.
double timeToLine(const QString& program, const QStringList& args, const QByteArray& marker, int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(qEnvironmentVariable("TAVORI_BENCH_LOG", QProcess::nullDevice()));
    QElapsedTimer timer;
    timer.start();
    process.start(program, args);
    double seconds = -1;
    while (timer.elapsed() < timeoutMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(5);
        if (process.readAllStandardOutput().contains(marker)) {
            seconds = timer.nsecsElapsed() / 1e9;
            break;
        }
    }
    if (seconds < 0)
        std::fprintf(stderr, "playback bench: %s gave no \"%s\" (%s, exit %d)\n", qPrintable(program),
                     marker.constData(), qPrintable(process.errorString()), process.exitCode());
    process.kill();
    process.waitForFinished(3000);
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// ---- children ----

int firstFrameChild(const QString& url) {
    QQuickWindow window;
    window.resize(426, 240);
    VideoHostView host(window.contentItem());
    host.setSize(QSizeF(426, 240));
    window.show();
    CameraPlayback player;
    host.bind(&player);
    QObject::connect(&player, &CameraPlayback::phaseChanged, [&] {
        if (player.phase() == PlaybackPhase::Playing) {
            std::printf("first-frame\n");
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
    });
    player.start(url);
    return QGuiApplication::exec();
}

// A wall of `urls.size()` hosts in rows of `columns`, each `tile` large. With `streaming` off the
// players are switched off before they start, as the wall's stream buttons leave them.
int tilesChild(double seconds, int columns, QSize tile, bool streaming, const QStringList& urls) {
    QQuickWindow window;
    const int rows = (int(urls.size()) + columns - 1) / columns;
    window.resize(tile.width() * std::min(columns, int(urls.size())), tile.height() * rows);
    std::vector<std::unique_ptr<CameraPlayback>> players;
    for (int i = 0; i < urls.size(); ++i) {
        auto* host = new VideoHostView(window.contentItem());
        host->setPosition(QPointF((i % columns) * tile.width(), (i / columns) * tile.height()));
        host->setSize(tile);
        players.push_back(std::make_unique<CameraPlayback>());
        host->bind(players.back().get());
        if (!streaming)
            players.back()->setStreamEnabled(false);
        players.back()->start(urls[i]);
    }
    window.show();
    int swaps = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++swaps; });
    const PlaybackPhase settled = streaming ? PlaybackPhase::Playing : PlaybackPhase::Stopped;
    // Count from the moment every tile has settled.
    QTimer wait;
    QElapsedTimer measuring;
    int swapsAtStart = 0;
    wait.setInterval(50);
    QObject::connect(&wait, &QTimer::timeout, [&] {
        if (measuring.isValid()) {
            if (measuring.elapsed() >= seconds * 1000) {
                int frames = 0;
                for (auto& p : players)
                    frames += p->displayedVideoFrames();
                std::printf("ui-fps %.1f video-frames %d\n",
                            (swaps - swapsAtStart) / (measuring.elapsed() / 1000.0), frames);
                std::fflush(stdout);
                QCoreApplication::quit();
            }
            return;
        }
        if (std::all_of(players.begin(), players.end(), [&](auto& p) { return p->phase() == settled; })) {
            std::printf("playing\n");
            std::fflush(stdout);
            measuring.start();
            swapsAtStart = swaps;
        }
    });
    wait.start();
    return QGuiApplication::exec();
}

// ---- driver ----

struct Measured {
    Usage usage;
    QString childOutput;
};

// Runs `processes`, waits until `ready` lines came from all of them, then measures for `seconds`.
Measured measureProcesses(std::vector<std::unique_ptr<QProcess>>& processes, const QByteArray& ready,
                          double seconds) {
    QElapsedTimer timer;
    timer.start();
    std::vector<bool> seen(processes.size(), false);
    QByteArray outputs;
    while (timer.elapsed() < 30000 && !std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) {
        for (std::size_t i = 0; i < processes.size(); ++i) {
            processes[i]->waitForReadyRead(5);
            if (!ready.isEmpty() && processes[i]->readAllStandardOutput().contains(ready))
                seen[i] = true;
            if (ready.isEmpty())
                seen[i] = true;
        }
    }
    QThread::msleep(1000); // settle
    Usage before;
    for (auto& p : processes) {
        const Usage u = usageOf(p->processId());
        before.cpuSeconds += u.cpuSeconds;
    }
    QElapsedTimer window;
    window.start();
    QThread::msleep(ulong(seconds * 1000));
    Measured result;
    for (auto& p : processes) {
        const Usage u = usageOf(p->processId());
        result.usage.cpuSeconds += u.cpuSeconds;
        result.usage.rssMiB += u.rssMiB;
    }
    result.usage.cpuSeconds = (result.usage.cpuSeconds - before.cpuSeconds) / (window.elapsed() / 1000.0);
    for (auto& p : processes) {
        p->waitForFinished(int(seconds * 1000) + 15000);
        outputs += p->readAllStandardOutput();
        p->kill();
        p->waitForFinished(3000);
    }
    result.childOutput = QString::fromUtf8(outputs).trimmed();
    return result;
}

struct Comparison {
    Measured tavori;
    Measured mpv;
    double cpuRatio() const { return tavori.usage.cpuSeconds / mpv.usage.cpuSeconds; }
    double memoryRatio() const { return tavori.usage.rssMiB / mpv.usage.rssMiB; }
};

std::unique_ptr<QProcess> quietProcess(const QString& program, const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(program, args);
    return process;
}

// Our wall of `urls` against one mpv window per address, each `tile` large, one after the other.
Comparison compareWall(const QString& self, const QStringList& urls, int columns, QSize tile,
                       double seconds) {
    Comparison result;
    std::vector<std::unique_ptr<QProcess>> wall;
    wall.push_back(quietProcess(self, QStringList{"child-tiles", QString::number(seconds + 1.5),
                                                  QString::number(columns), QString::number(tile.width()),
                                                  QString::number(tile.height()), "1"} +
                                          urls));
    result.tavori = measureProcesses(wall, "playing", seconds);
    QThread::msleep(500);
    std::vector<std::unique_ptr<QProcess>> players;
    for (const QString& url : urls)
        players.push_back(quietProcess(
            QStringLiteral("mpv"), mpvArguments(url, QStringLiteral("--length=%1").arg(seconds + 12), tile)));
    QThread::msleep(4000); // the players have no ready line: give them the time ours took to start
    result.mpv = measureProcesses(players, QByteArray(), seconds);
    QThread::msleep(500);
    return result;
}

void printComparison(const char* title, const std::vector<Comparison>& rounds, double seconds) {
    std::printf("%s, %.0f s, %d round(s)\n", title, seconds, int(rounds.size()));
    std::vector<double> cpu, memory;
    for (const Comparison& c : rounds) {
        std::printf("  tavori  %.2f cores  %.0f MiB  (%s)   mpv  %.2f cores  %.0f MiB   cpu %.2f\n",
                    c.tavori.usage.cpuSeconds, c.tavori.usage.rssMiB,
                    qPrintable(c.tavori.childOutput.section('\n', -1)), c.mpv.usage.cpuSeconds,
                    c.mpv.usage.rssMiB, c.cpuRatio());
        cpu.push_back(c.cpuRatio());
        memory.push_back(c.memoryRatio());
    }
    std::printf("  ratio   cpu %.2f  memory %.2f  (medians)\n", median(cpu), median(memory));
}

int driver(const QString& self, int rounds, double seconds, int cpuRounds, const QString& only) {
    const auto wanted = [&](const char* part) { return only.isEmpty() || only == QLatin1String(part); };
    nassim::NasSimProcess sim;
    QString error;
    if (!sim.start({"--open", "--size", "1280x720", "--fps", "25"}, &error)) {
        std::fprintf(stderr, "playback bench: NAS simulator: %s\n", qPrintable(error));
        return 1;
    }
    QStringList urls;
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("bench%1").arg(i);
        sim.putCamera(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                      {{"title", name}, {"streamName", name}});
        urls << sim.rtspBase() + QLatin1Char('/') + name;
    }

    // Each round opens a stream of its own, so neither side finds an encoder already running.
    std::vector<double> ours, theirs;
    for (int round = 0; wanted("first-frame") && round < rounds; ++round) {
        const QString url = urls[round % urls.size()];
        ours.push_back(timeToLine(self, {"child-first-frame", url}, "first-frame", 30000));
        QThread::msleep(500);
        theirs.push_back(timeToLine(
            QStringLiteral("mpv"),
            mpvArguments(
                url,
                QStringLiteral("--script=%1").arg(qEnvironmentVariable("TAVORI_BENCH_FIRST_FRAME_SCRIPT"))),
            "first-frame", 30000));
        QThread::msleep(500);
    }
    const double oursMedian = median(ours), theirsMedian = median(theirs);
    if (wanted("first-frame"))
        std::printf("first frame (launch to first drawn frame, 1280x720 RTSP, median of %d)\n", rounds);
    if (wanted("first-frame"))
        std::printf("  tavori  %.3f s\n  mpv     %.3f s\n  ratio   %.2f\n", oursMedian, theirsMedian,
                    oursMedian / theirsMedian);
    std::fflush(stdout);

    // Rounds alternate the two sides, so a change of the machine's load hits both alike.
    if (wanted("wall")) {
        std::vector<Comparison> wall;
        for (int round = 0; round < cpuRounds; ++round)
            wall.push_back(compareWall(self, urls, 3, QSize(426, 240), seconds));
        printComparison("six 1280x720 tiles of 426x240", wall, seconds);
        std::fflush(stdout);
    }

    if (wanted("off")) {
        std::vector<std::unique_ptr<QProcess>> off;
        off.push_back(quietProcess(
            self, QStringList{"child-tiles", QString::number(seconds + 1.5), "3", "426", "240", "0"} + urls));
        const Measured idle = measureProcesses(off, "playing", seconds);
        std::printf("six tiles switched off, %.0f s\n  tavori  %.3f cores  %.0f MiB  (%s)\n", seconds,
                    idle.usage.cpuSeconds, idle.usage.rssMiB, qPrintable(idle.childOutput.section('\n', -1)));
        std::fflush(stdout);
    }
    if (!wanted("full"))
        return 0;
    nassim::NasSimProcess large;
    if (!large.start({"--open", "--size", "1920x1080", "--fps", "25"}, &error)) {
        std::fprintf(stderr, "playback bench: NAS simulator (1080p): %s\n", qPrintable(error));
        return 1;
    }
    large.putCamera(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                    {{"title", "full"}, {"streamName", "full"}});
    const QStringList full{large.rtspBase() + QStringLiteral("/full")};
    std::vector<Comparison> single;
    for (int round = 0; round < cpuRounds; ++round)
        single.push_back(compareWall(self, full, 1, QSize(1920, 1080), seconds));
    printComparison("one 1920x1080 camera in a 1920x1080 window", single, seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    playback::prepareAfterApplication();
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("child-first-frame"))
        return firstFrameChild(args[2]);
    if (args.size() >= 8 && args[1] == QLatin1String("child-tiles"))
        return tilesChild(args[2].toDouble(), std::max(1, args[3].toInt()),
                          QSize(args[4].toInt(), args[5].toInt()), args[6] == QLatin1String("1"),
                          args.mid(7));
    const int rounds = args.size() > 1 ? args[1].toInt() : 5;
    const double seconds = args.size() > 2 ? args[2].toDouble() : 10;
    const int cpuRounds = args.size() > 3 ? args[3].toInt() : 3;
    return driver(QCoreApplication::applicationFilePath(), std::max(1, rounds), std::max(2.0, seconds),
                  std::max(1, cpuRounds), args.size() > 4 ? args[4] : QString());
}
