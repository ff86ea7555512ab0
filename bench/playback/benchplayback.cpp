// Playback figures: time to the first drawn frame against the mpv player with the same options,
// CPU and memory of six 720p tiles against six mpv players drawing through OpenGL, one 1080p
// camera in a full-size window against one mpv window, the UI frame rate of the wall, and the CPU
// of a wall whose six tiles are switched off. Each side's CPU is also given per frame it really
// drew, counted by the side itself, as a player that falls behind drops frames and saves their
// cost. Prints figures; asserts nothing.
#include "nassimprocess.h"
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"
#include "playback/videohostview.h"
#include "views/zoomablecameraview.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unistd.h>

using namespace tavori;

namespace {

// The player's options for the command-line player, with its own OpenGL output (software GL
// allowed, as ours runs on it too).
QStringList mpvArguments(const QString& url, const QStringList& extra, const QSize& size = QSize(426, 240)) {
    return QStringList{"--no-config",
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
                       QStringLiteral("--geometry=%1x%2").arg(size.width()).arg(size.height())} +
           extra + QStringList{url};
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

// A player's frame counter as it rose: the counter is published in steps, so the count at a
// given moment lies between the step before it and the step after it.
class FrameHistory {
public:
    void add(double at, int frames) {
        steps_.push_back({at, frames});
        while (steps_.size() > 64)
            steps_.pop_front();
    }
    bool hasStepAfter(double at) const { return !steps_.empty() && steps_.back().at > at; }
    double framesAt(double at) const {
        const Step* before = nullptr;
        for (const Step& step : steps_) {
            if (step.at > at) {
                if (!before)
                    return 0;
                return before->frames +
                       (step.frames - before->frames) * (at - before->at) / (step.at - before->at);
            }
            before = &step;
        }
        return before ? before->frames : 0;
    }

private:
    struct Step {
        double at;
        int frames;
    };
    std::deque<Step> steps_;
};

// A wall of `urls.size()` hosts in rows of `columns`, each `tile` large. With `streaming` off the
// players are switched off before they start, as the wall's stream buttons leave them. Says
// "playing" once every tile has settled, then answers every "sample" line on stdin with the
// frames its players drew and the window's swaps up to that moment; ends at "quit" or when
// stdin closes.
int tilesChild(int columns, QSize tile, bool streaming, const QStringList& urls) {
    QQuickWindow window;
    const int rows = (int(urls.size()) + columns - 1) / columns;
    window.resize(tile.width() * std::min(columns, int(urls.size())), tile.height() * rows);
    QElapsedTimer clock;
    clock.start();
    const auto now = [&] { return clock.nsecsElapsed() / 1e9; };
    std::vector<std::unique_ptr<CameraPlayback>> players;
    std::vector<FrameHistory> histories(urls.size());
    // A new session counts from 0 again: the frames of the sessions before are added on, and the
    // new sessions are counted.
    std::vector<int> earlierFrames(urls.size(), 0), lastFrames(urls.size(), 0);
    int sessions = 0;
    for (int i = 0; i < urls.size(); ++i) {
        players.push_back(std::make_unique<CameraPlayback>());
        CameraPlayback* player = players.back().get();
        QObject::connect(player, &CameraPlayback::displayedVideoFramesChanged, [&, i, player] {
            const int frames = player->displayedVideoFrames();
            if (frames < lastFrames[i]) {
                earlierFrames[i] += lastFrames[i];
                ++sessions;
            }
            lastFrames[i] = frames;
            histories[i].add(now(), earlierFrames[i] + frames);
        });
        if (urls.size() == 1) {
            // One camera is shown the way the single-camera screen shows it.
            auto* view = new ZoomableCameraView(window.contentItem());
            view->setSize(tile);
            view->setPlayback(player);
        } else {
            auto* host = new VideoHostView(window.contentItem());
            host->setPosition(QPointF((i % columns) * tile.width(), (i / columns) * tile.height()));
            host->setSize(tile);
            host->bind(player);
        }
        if (!streaming)
            player->setStreamEnabled(false);
        player->start(urls[i]);
    }
    window.show();
    int swaps = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++swaps; });
    const PlaybackPhase settled = streaming ? PlaybackPhase::Playing : PlaybackPhase::Stopped;

    struct Request {
        double at;
        int swaps;
        int sessions;
    };
    std::deque<Request> requests;
    bool announced = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!announced &&
            std::all_of(players.begin(), players.end(), [&](auto& p) { return p->phase() == settled; })) {
            announced = true;
            std::printf("playing\n");
            std::fflush(stdout);
        }
        while (!requests.empty()) {
            const Request request = requests.front();
            // Wait for every counter's next step, or give up on a counter that stopped rising.
            const bool late = now() - request.at > 3;
            if (streaming && !late &&
                !std::all_of(histories.begin(), histories.end(),
                             [&](const FrameHistory& h) { return h.hasStepAfter(request.at); }))
                return;
            double frames = 0;
            for (const FrameHistory& history : histories)
                frames += history.framesAt(request.at);
            std::printf("frames %.1f swaps %d sessions %d\n", frames, request.swaps, request.sessions);
            std::fflush(stdout);
            requests.pop_front();
        }
    });
    poll.start();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "sample")
                requests.push_back({now(), swaps, sessions});
            else if (line == "quit")
                QCoreApplication::quit();
        }
    });
    return QGuiApplication::exec();
}

// ---- driver ----

// One side of a comparison: how to ask a process for its counts.
struct Side {
    QByteArray sample;
    QByteArray quit;
};
const Side oursSide{"sample\n", "quit\n"};
const Side referenceSide{"script-message tavori-sample\n", "quit\n"};

// What one process counted up to a moment: frames on screen, frames dropped, window swaps.
struct Sample {
    double cpuSeconds = 0;
    double frames = 0;
    double dropped = 0;
    double swaps = -1;
    double sessions = 0;
};

Sample parseSample(const QByteArray& line) {
    Sample sample;
    const QList<QByteArray> words = line.simplified().split(' ');
    for (int i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "frames")
            sample.frames = words[i + 1].toDouble();
        else if (words[i] == "dropped")
            sample.dropped = words[i + 1].toDouble();
        else if (words[i] == "swaps")
            sample.swaps = words[i + 1].toDouble();
        else if (words[i] == "sessions")
            sample.sessions = words[i + 1].toDouble();
    }
    return sample;
}

struct Measured {
    Usage usage;        // cores and resident MiB, summed over the processes
    double frames = 0;  // frames drawn in the window, summed
    double dropped = 0; // frames the processes say they dropped
    double uiFps = -1;  // the window's swaps a second, where the process counts them
    double seconds = 0;
    QString note;
    double framesPerSecond() const { return frames / seconds; }
    // CPU seconds for each drawn frame.
    double cpuPerFrame() const { return frames > 0 ? usage.cpuSeconds * seconds / frames : -1; }
};

// Reads one line that starts with `prefix` from `process`, keeping what follows in `buffer`.
QByteArray readLine(QProcess& process, QByteArray& buffer, const QByteArray& prefix, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            if (line.startsWith(prefix))
                return line;
        }
        if (timer.elapsed() > timeoutMs || process.state() == QProcess::NotRunning)
            return {};
        process.waitForReadyRead(5);
        buffer += process.readAllStandardOutput();
    }
}

// Asks every process for its counts at once, reading each one's CPU as it is asked; `askedAt`
// is when the last one was asked, as the counts are taken then, however late they come back.
std::vector<Sample> sampleAll(std::vector<std::unique_ptr<QProcess>>& processes,
                              std::vector<QByteArray>& buffers, const Side& side, const QElapsedTimer& clock,
                              double& askedAt) {
    std::vector<double> cpu;
    for (auto& p : processes) {
        p->write(side.sample);
        p->waitForBytesWritten(1000);
        cpu.push_back(usageOf(p->processId()).cpuSeconds);
    }
    askedAt = clock.nsecsElapsed() / 1e9;
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const QByteArray line = readLine(*processes[i], buffers[i], "frames", 5000);
        if (line.isEmpty())
            std::fprintf(stderr, "playback bench: a process gave no frame count\n");
        Sample sample = parseSample(line);
        sample.cpuSeconds = cpu[i];
        samples.push_back(sample);
    }
    return samples;
}

constexpr unsigned long settleMs = 8000;

// Runs `processes`, waits until each said "playing", lets them settle, then measures for
// `seconds` between two samples. `playersEach` is the number of players in each process.
Measured measureProcesses(std::vector<std::unique_ptr<QProcess>>& processes, const Side& side, double seconds,
                          int playersEach) {
    std::vector<QByteArray> buffers(processes.size());
    Measured result;
    for (std::size_t i = 0; i < processes.size(); ++i)
        if (readLine(*processes[i], buffers[i], "playing", 30000).isEmpty())
            result.note = QStringLiteral("not all playing");
    // A player holds up to its cache's second of frames when its first frame is drawn. Ours then
    // draws one a tick and catches up on the stream over the first seconds, mpv at once: measured
    // before that, ours would count the frames it caught up as well.
    QThread::msleep(settleMs);
    // Our side answers only at its players' next counter step, up to a second later: the window
    // runs from asking to asking, not to the last answer.
    QElapsedTimer clock;
    clock.start();
    double firstAskedAt = 0, lastAskedAt = 0;
    const std::vector<Sample> first = sampleAll(processes, buffers, side, clock, firstAskedAt);
    QThread::msleep(ulong(seconds * 1000));
    const std::vector<Sample> last = sampleAll(processes, buffers, side, clock, lastAskedAt);
    result.seconds = lastAskedAt - firstAskedAt;
    double swaps = 0, sessions = 0;
    bool countsSwaps = false;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        sessions += last[i].sessions - first[i].sessions;
        result.usage.cpuSeconds += last[i].cpuSeconds - first[i].cpuSeconds;
        result.usage.rssMiB += usageOf(processes[i]->processId()).rssMiB;
        result.frames += last[i].frames - first[i].frames;
        result.dropped += last[i].dropped - first[i].dropped;
        if (last[i].swaps >= 0) {
            countsSwaps = true;
            swaps += last[i].swaps - first[i].swaps;
        }
    }
    result.usage.cpuSeconds /= result.seconds;
    if (sessions > 0)
        result.note += QStringLiteral("%1%2 new session(s) while measuring")
                           .arg(result.note.isEmpty() ? QString() : QStringLiteral(", "))
                           .arg(sessions);
    if (countsSwaps) {
        result.uiFps = swaps / result.seconds;
        // A frame drawn into a player's framebuffer and overdrawn before the window swapped was
        // never on screen; a swap shows at most one new frame of each player.
        result.frames = std::min(result.frames, swaps * playersEach);
    }
    for (auto& p : processes) {
        p->write(side.quit);
        p->waitForBytesWritten(1000);
    }
    for (auto& p : processes) {
        if (!p->waitForFinished(5000))
            p->kill();
        p->waitForFinished(3000);
    }
    return result;
}

struct Comparison {
    Measured tavori;
    Measured mpv;
    double cpuRatio() const { return tavori.usage.cpuSeconds / mpv.usage.cpuSeconds; }
    double perFrameRatio() const { return tavori.cpuPerFrame() / mpv.cpuPerFrame(); }
    double memoryRatio() const { return tavori.usage.rssMiB / mpv.usage.rssMiB; }
};

std::unique_ptr<QProcess> quietProcess(const QString& program, const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(program, args);
    return process;
}

double loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').first().toDouble() : -1;
}

// Our wall of `urls` against one mpv window per address, each `tile` large, one after the other.
Comparison compareWall(const QString& self, const QStringList& urls, int columns, QSize tile,
                       double seconds) {
    Comparison result;
    std::vector<std::unique_ptr<QProcess>> wall;
    wall.push_back(
        quietProcess(self, QStringList{"child-tiles", QString::number(columns), QString::number(tile.width()),
                                       QString::number(tile.height()), "1"} +
                               urls));
    result.tavori = measureProcesses(wall, oursSide, seconds, int(urls.size()));
    QThread::msleep(500);
    std::vector<std::unique_ptr<QProcess>> players;
    const QStringList extra{
        QStringLiteral("--script=%1").arg(qEnvironmentVariable("TAVORI_BENCH_FRAME_COUNT_SCRIPT")),
        QStringLiteral("--input-ipc-client=fd://0"), QStringLiteral("--length=%1").arg(seconds + 60)};
    for (const QString& url : urls)
        players.push_back(quietProcess(QStringLiteral("mpv"), mpvArguments(url, extra, tile)));
    result.mpv = measureProcesses(players, referenceSide, seconds, 1);
    QThread::msleep(500);
    return result;
}

void printMeasured(const char* side, const Measured& m) {
    std::printf("  %-7s %.2f cores  %4.0f MiB  drawn %5.1f fps", side, m.usage.cpuSeconds, m.usage.rssMiB,
                m.framesPerSecond());
    if (m.uiFps >= 0)
        std::printf("  ui %5.1f fps", m.uiFps);
    else
        std::printf("  dropped %4.0f  ", m.dropped);
    std::printf("  %6.2f ms cpu/frame%s%s\n", m.cpuPerFrame() * 1000, m.note.isEmpty() ? "" : "  ",
                qPrintable(m.note));
}

void printComparison(const char* title, const std::vector<Comparison>& rounds, double seconds) {
    std::printf("%s, %.0f s, %d round(s)\n", title, seconds, int(rounds.size()));
    std::vector<double> cpu, perFrame, memory, uiFps, drawn;
    for (const Comparison& c : rounds) {
        printMeasured("tavori", c.tavori);
        printMeasured("mpv", c.mpv);
        std::printf("  round   cpu %.2f  cpu/frame %.2f  memory %.2f  (load %.1f)\n", c.cpuRatio(),
                    c.perFrameRatio(), c.memoryRatio(), loadAverage());
        cpu.push_back(c.cpuRatio());
        // A side that counted no frame in the window says nothing per frame.
        if (c.tavori.cpuPerFrame() > 0 && c.mpv.cpuPerFrame() > 0)
            perFrame.push_back(c.perFrameRatio());
        else
            std::printf("  round   no frame count from one side: left out of the per-frame median\n");
        memory.push_back(c.memoryRatio());
        uiFps.push_back(c.tavori.uiFps);
        drawn.push_back(c.tavori.framesPerSecond());
    }
    std::printf(
        "  ratio   cpu/frame %.2f  cpu %.2f  memory %.2f  tavori ui %.1f fps  drawn %.1f fps  (medians)\n",
        median(perFrame), median(cpu), median(memory), median(uiFps), median(drawn));
}

int driver(const QString& self, int rounds, double seconds, int cpuRounds, const QString& only) {
    const auto wanted = [&](const char* part) { return only.isEmpty() || only == QLatin1String(part); };
    nassim::NasSimProcess sim;
    QString error;
    if (!sim.start({"--open", "--size", "1280x720", "--fps", "25"}, &error, 60000)) {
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
    std::printf("load average %.1f at the start\n", loadAverage());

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
                {QStringLiteral("--script=%1").arg(qEnvironmentVariable("TAVORI_BENCH_FIRST_FRAME_SCRIPT"))}),
            "first-frame", 30000));
        QThread::msleep(500);
    }
    const double oursMedian = median(ours), theirsMedian = median(theirs);
    if (wanted("first-frame"))
        std::printf("first frame (launch to first drawn frame, 1280x720 RTSP, median of %d)\n", rounds);
    if (wanted("first-frame"))
        std::printf("  tavori  %.3f s\n  mpv     %.3f s\n  ratio   %.2f  (load %.1f)\n", oursMedian,
                    theirsMedian, oursMedian / theirsMedian, loadAverage());
    std::fflush(stdout);

    // Rounds alternate the two sides, so a change of the machine's load hits both alike.
    if (wanted("wall")) {
        std::vector<Comparison> wall;
        for (int round = 0; round < cpuRounds; ++round)
            wall.push_back(compareWall(self, urls, 3, QSize(426, 240), seconds));
        printComparison("six 1280x720 25 fps tiles of 426x240", wall, seconds);
        std::fflush(stdout);
    }

    if (wanted("off")) {
        std::vector<std::unique_ptr<QProcess>> off;
        off.push_back(quietProcess(self, QStringList{"child-tiles", "3", "426", "240", "0"} + urls));
        const Measured idle = measureProcesses(off, oursSide, seconds, int(urls.size()));
        std::printf(
            "six tiles switched off, %.0f s\n  tavori  %.3f cores  %.0f MiB  ui %.1f fps  (load %.1f)\n",
            seconds, idle.usage.cpuSeconds, idle.usage.rssMiB, idle.uiFps, loadAverage());
        std::fflush(stdout);
    }
    if (!wanted("full"))
        return 0;
    nassim::NasSimProcess large;
    if (!large.start({"--open", "--size", "1920x1080", "--fps", "30"}, &error, 60000)) {
        std::fprintf(stderr, "playback bench: NAS simulator (1080p): %s\n", qPrintable(error));
        return 1;
    }
    large.putCamera(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                    {{"title", "full"}, {"streamName", "full"}});
    const QStringList full{large.rtspBase() + QStringLiteral("/full")};
    std::vector<Comparison> single;
    for (int round = 0; round < cpuRounds; ++round)
        single.push_back(compareWall(self, full, 1, QSize(1920, 1080), seconds));
    printComparison("one 1920x1080 30 fps camera in a 1920x1080 window", single, seconds);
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
    if (args.size() >= 7 && args[1] == QLatin1String("child-tiles"))
        return tilesChild(std::max(1, args[2].toInt()), QSize(args[3].toInt(), args[4].toInt()),
                          args[5] == QLatin1String("1"), args.mid(6));
    const int rounds = args.size() > 1 ? args[1].toInt() : 5;
    const double seconds = args.size() > 2 ? args[2].toDouble() : 10;
    const int cpuRounds = args.size() > 3 ? args[3].toInt() : 3;
    return driver(QCoreApplication::applicationFilePath(), std::max(1, rounds), std::max(2.0, seconds),
                  std::max(1, cpuRounds), args.size() > 4 ? args[4] : QString());
}
