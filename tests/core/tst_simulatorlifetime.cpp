// A NAS simulator that a test starts ends with the test, however the test ends, and leaves the
// test's output pipe to the test: a run whose case aborts fails at once instead of hanging until
// the runner's time-out. The test runs itself as the test that starts a simulator and then ends.
#include "nassim.h"
#include "nassimprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The helper: starts a simulator through one of the two harnesses, says its process number, and
// ends in the given way without running any destructor.
int runHelper(const QString& harness, const QString& ending) {
    qint64 pid = 0;
    std::unique_ptr<NasSim> core;
    std::unique_ptr<tavori::nassim::NasSimProcess> process;
    if (harness == QLatin1String("core")) {
        core = std::make_unique<NasSim>();
        if (!core->running())
            return 2;
        pid = core->processId();
    } else {
        process = std::make_unique<tavori::nassim::NasSimProcess>();
        if (!process->start({QStringLiteral("--no-rtsp")}))
            return 2;
        pid = process->processId();
    }
    printf("pid=%lld\n", static_cast<long long>(pid));
    fflush(stdout);
    if (ending == QLatin1String("abort"))
        abort();
    if (ending == QLatin1String("killed"))
        raise(SIGKILL);
    _exit(3);
}

bool alive(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // Its parent gone, it may wait as a zombie for a reaper: dead all the same.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

} // namespace

class TestSimulatorLifetime : public QObject {
    Q_OBJECT

private slots:
    void simulatorEndsWithItsTest_data() {
        QTest::addColumn<QString>("harness");
        QTest::addColumn<QString>("ending");
        for (const char* harness : {"core", "process"})
            for (const char* ending : {"abort", "killed", "exit"})
                QTest::addRow("%s harness, test %s", harness, ending) << harness << ending;
    }
    void simulatorEndsWithItsTest() {
        QFETCH(QString, harness);
        QFETCH(QString, ending);
        // One pipe for both outputs, as a test runner gives.
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        const QByteArray self = QCoreApplication::applicationFilePath().toLocal8Bit();
        const QByteArray h = harness.toUtf8(), e = ending.toUtf8();
        char* argv[] = {const_cast<char*>(self.constData()), const_cast<char*>("--helper"),
                        const_cast<char*>(h.constData()), const_cast<char*>(e.constData()), nullptr};
        pid_t helper = 0;
        const int spawned = posix_spawn(&helper, self.constData(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        QCOMPARE(spawned, 0);

        // Everything the helper and its simulator write, until every holder of the pipe is gone.
        QByteArray output;
        bool ended = false;
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            pollfd wait{fds[0], POLLIN, 0};
            if (poll(&wait, 1, int(qMax<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                break;
            }
            output.append(buffer, n);
        }
        close(fds[0]);
        int status = 0;
        waitpid(helper, &status, 0);

        const qsizetype at = output.indexOf("pid=");
        QVERIFY2(at >= 0, output.constData());
        const pid_t sim = pid_t(output.mid(at + 4, output.indexOf('\n', at) - at - 4).toLongLong());
        QVERIFY(sim > 0);
        QDeadlineTimer gone(5000);
        while (alive(sim) && !gone.hasExpired())
            QTest::qWait(20);
        const bool stillRunning = alive(sim);
        if (stillRunning)
            kill(sim, SIGKILL);
        QVERIFY2(!stillRunning, "the simulator outlived its test");
        QVERIFY2(ended, "the test's output stayed open after it ended");
    }
};

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc == 4 && QByteArray(argv[1]) == "--helper")
        return runHelper(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]));
    TestSimulatorLifetime test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_simulatorlifetime.moc"
