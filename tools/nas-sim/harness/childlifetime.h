#pragma once

// A simulator that a test starts ends with that test, however the test ends: a test that aborts
// or is killed runs no destructor, and a child left running would keep serving and keep the
// output pipe of whoever runs the test open, so the run would hang instead of failing.

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace tavori::nassim {

// Before `start()`: the child is killed when the test's thread that started it ends, and it leads
// a process group of its own, so that `endProcessGroup` reaches whatever it starts in turn.
inline void bindToTest(QProcess& process) {
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have ended between the fork and the line above.
        if (getppid() != parent)
            _exit(1);
    });
}

// Kills the child's whole process group and waits for the child.
inline void endProcessGroup(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    // Signalled while the child is not yet reaped, so the group's number is still its own.
    const pid_t group = pid_t(process.processId());
    kill(-group, SIGTERM);
    if (process.waitForFinished(5000))
        return;
    kill(-group, SIGKILL);
    process.waitForFinished(5000);
}

} // namespace tavori::nassim
