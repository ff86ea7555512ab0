#pragma once

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavori::testing {

// Starts a program with its output discarded; displayFd, when given, becomes its descriptor 3.
inline pid_t spawnQuiet(const std::vector<std::string>& arguments, int displayFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (displayFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, displayFd, 3);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : 0;
}

inline void endProcess(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A 1920 × 1080 X server of the test's own, with DISPLAY pointing at it; 0 when none started.
inline pid_t startPrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    pid_t xvfb =
        spawnQuiet({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (xvfb && poll(&wait, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty()) {
        endProcess(xvfb);
        return 0;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return xvfb;
}

// twm on the display DISPLAY names, with its settings file written into `folder`; 0 when it
// did not start. A window manager iconifies a minimised window (without one a minimise request
// changes nothing on screen).
inline pid_t startWindowManager(const std::string& folder) {
    const std::string rc = folder + "/twmrc";
    FILE* file = std::fopen(rc.c_str(), "w");
    if (!file)
        return 0;
    // Built-in font only, and windows placed without asking the user where.
    std::fputs("TitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\nIconFont \"fixed\"\n"
               "IconManagerFont \"fixed\"\nRandomPlacement\nUsePPosition \"on\"\n",
               file);
    std::fclose(file);
    return spawnQuiet({"twm", "-f", rc});
}

} // namespace tavori::testing
