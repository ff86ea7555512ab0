#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A helper process (the tunnel's far side) started for one test: it prints "key value" lines,
// then "ready"; it ends when its standard input closes, and is killed by pid if it lingers.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        int in[2], out[2];
        // On failure pid stays -1 and no line is read, so ready() is false and the destructor
        // waits on nothing.
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child closes the parent's pipe ends, so once the parent closes toChild the child
            // reads end of file on its input.
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv does not search PATH, so argv[0] must be a path; exit code 127 marks a failed
            // exec.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent closes the child's ends so that a child exit gives end of file on fromChild
        // rather than a poll that waits out its time.
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
        // If "ready" never comes within 10 s, ready() stays false and the test's assertion fails
        // instead of hanging.
        readUntil("ready", 10000);
    }
    ~PeerProcess() {
        // Closing the child's input first is its signal to end; then up to 50 checks 20 ms apart,
        // about one second, before SIGKILL.
        if (toChild >= 0)
            close(toChild);
        if (pid > 0) {
            for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                usleep(20000);
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (fromChild >= 0)
            close(fromChild);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ready() const { return isReady; }
    std::string operator[](const std::string& key) const {
        auto it = facts.find(key);
        return it == facts.end() ? std::string() : it->second;
    }
    // Sends one command line and waits for its "ok".
    void command(const std::string& line) {
        std::string l = line + "\n";
        [[maybe_unused]] auto n = write(toChild, l.data(), l.size());
        readUntil("ok", 5000);
    }

private:
    // Reads one byte at a time so that no bytes past the awaited line are taken and lost. Each
    // line splits into its first word and the rest, so "port 41000" gives facts["port"] = "41000".
    // A time-out or read error returns with the partial line dropped.
    void readUntil(const std::string& word, int timeoutMs) {
        std::string line;
        for (;;) {
            pollfd p{fromChild, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return;
            char c;
            if (read(fromChild, &c, 1) != 1)
                return;
            if (c != '\n') {
                line += c;
                continue;
            }
            std::istringstream in(line);
            std::string key, value;
            in >> key;
            std::getline(in, value);
            // Only the one separating space is removed; any further whitespace stays in the value.
            if (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            line.clear();
            if (key == "ready")
                isReady = true;
            else
                facts[key] = value;
            if (key == word)
                return;
        }
    }

    pid_t pid = -1;
    int toChild = -1, fromChild = -1;
    bool isReady = false;
    std::map<std::string, std::string> facts;
};

// Loopback TCP helpers for talking to a bridge's port.
inline int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or `timeoutMs` passes without data.
inline std::string readAll(int fd, int timeoutMs = 5000, std::size_t limit = 1 << 30) {
    std::string out;
    char buf[65536];
    // The limit is checked between receives, so the result can exceed it by up to one 64 KiB
    // chunk.
    while (out.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        // The time-out covers each wait, not the whole read: a peer that sends at least every five
        // seconds keeps it going.
        if (poll(&p, 1, timeoutMs) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::string httpGet(int port, const std::string& path = "/api") {
    int fd = connectLoopback(port);
    if (fd < 0)
        return {};
    // Connection: close makes the server end the connection after its reply, which is the end
    // readAll waits for.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply = readAll(fd);
    close(fd);
    return reply;
}
