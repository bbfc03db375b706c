#include "answering_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// End of the field that starts at `pos`: the next ':' not escaped by '\'.
std::size_t field_end(const std::string &text, std::size_t pos) {
    while (pos < text.size() && text[pos] != ':') pos += text[pos] == '\\' ? 2 : 1;
    // A '\' as the last character makes `pos` step beyond the end, hence the clamp: for `a\` it
    // goes 0, 1, 3 and the result is 2.
    return pos < text.size() ? pos : text.size();
}

// The first `count` fields after the keyword, as received (escapes kept).
std::string keyword_and_fields(const std::string &text, std::string *fields, int count) {
    std::size_t end = field_end(text, 0);
    std::string keyword = text.substr(0, end);
    for (int i = 0; i < count; ++i) {
        // Fields the text lacks keep what the caller put there; a ':' at the very end still yields
        // one empty field.
        if (end >= text.size()) break;
        std::size_t start = end + 1;
        end = field_end(text, start);
        fields[i] = text.substr(start, end - start);
    }
    return keyword;
}

}  // namespace

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

std::string socket_path(const std::string &name) { return "/var/tmp/me_" + name + ".ctl"; }

int bind_datagram(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_un address = address_of(path);
    const auto *sa = reinterpret_cast<const sockaddr *>(&address);
    if (bind(fd, sa, sizeof address) == 0) return fd;
    if (errno == EADDRINUSE) {
        // Only a socket file that nobody answers on is taken over.
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Connecting a datagram socket sends nothing, yet fails on a file whose socket has been
        // closed.
        bool live = probe >= 0 && connect(probe, sa, sizeof address) == 0;
        if (probe >= 0) close(probe);
        struct stat st;
        // Checked with lstat, so that a link or an ordinary file at this path is left alone.
        if (!live && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && unlink(path.c_str()) == 0 &&
            bind(fd, sa, sizeof address) == 0)
            return fd;
        if (live) errno = EADDRINUSE;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

std::string answer_for(const unsigned char *datagram, std::size_t length, std::size_t value_size,
                       const std::string &listen) {
    if (length < 2 || datagram[0] != 0x80) return {};
    std::string text(reinterpret_cast<const char *>(datagram) + 1, length - 1);
    if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    std::string f[4];
    const std::string keyword = keyword_and_fields(text, f, 4);
    std::string answer = "\x80";
    if (keyword == "ADDDEV") {
        answer += "ADDDEV_RESP:" + f[0] + ':' + f[1] + ":0:" + listen + ":::::";
    } else if (keyword == "REMOVEDEV" || keyword == "SETVAR") {
        answer += keyword + "_RESP:" + f[0] + ':' + f[1] + ":0";
    } else if (keyword == "SETINFOP") {
        answer += "SETINFO_RESP:" + f[0] + ':' + f[1] + ":0";
    } else if (keyword == "GETVAR") {
        // Fields go back still escaped. With a `value_size` of 3, `GETVAR:d:7:S:V` gives
        // `GETVAR_RESP:d:7:0:S:V:vvv`.
        answer += "GETVAR_RESP:" + f[0] + ':' + f[1] + ":0:" + f[2] + ':' + f[3] + ':' + std::string(value_size, 'v');
    } else {
        return {};  // the library's own answers need none
    }
    answer += '\0';
    return answer;
}

AnsweringDaemon::AnsweringDaemon(std::string listen) : listen_(std::move(listen)) {
    fd_ = bind_datagram(kDaemonPath);
    if (fd_ < 0) return;
    // Lets the loop look at its stop flag while nothing arrives.
    timeval timeout{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

AnsweringDaemon::~AnsweringDaemon() {
    // The thread must have ended before its descriptor is closed, and before `thread_` is
    // destroyed: destroying a joinable thread terminates the program.
    pause();
    if (fd_ >= 0) {
        close(fd_);
        unlink(kDaemonPath);
    }
}

void AnsweringDaemon::start() {
    if (fd_ < 0 || thread_.joinable()) return;
    // Left true by an earlier pause, the flag would end the new loop at once.
    stop_.store(false);
    thread_ = std::thread([this] { loop(); });
}

void AnsweringDaemon::pause() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
}

void AnsweringDaemon::loop() {
    unsigned char buffer[kMaxDatagram + 1];
    while (!stop_.load(std::memory_order_relaxed)) {
        sockaddr_un from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        // A timeout shows up as -1; like an empty datagram, it leads back to the stop check.
        if (n <= 0) continue;
        std::string answer = answer_for(buffer, static_cast<std::size_t>(n), value_size_.load(), listen_);
        if (answer.empty()) continue;
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), from_length);
    }
}

pid_t spawn_daemon_process(const std::string &listen) {
    int ready[2];
    if (pipe(ready) != 0) return 0;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return 0;
    }
    if (pid == 0) {
        close(ready[0]);
        // SIGTERM is taken with sigwait, so the socket file is removed on the way out.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // Blocked before the daemon's thread exists, because that thread inherits the mask; if it
        // were unblocked there, SIGTERM would kill the process outright.
        sigprocmask(SIG_BLOCK, &term, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal will come; only the changed
        // parent id shows it.
        if (getppid() != parent) _exit(0);
        {
            AnsweringDaemon daemon(listen);
            char status = daemon.ok() ? 1 : 0;
            if (write(ready[1], &status, 1) != 1 || !status) _exit(1);
            close(ready[1]);
            daemon.start();
            int signal = 0;
            sigwait(&term, &signal);
        }
        // Comes after the block that destroys the daemon, since _exit runs no destructors.
        _exit(0);
    }
    // With this copy of the write end closed, a child that dies early makes the read return 0
    // instead of blocking.
    close(ready[1]);
    char status = 0;
    ssize_t got = read(ready[0], &status, 1);
    close(ready[0]);
    if (got != 1 || !status) {
        stop_daemon_process(pid);
        return 0;
    }
    return pid;
}

void stop_daemon_process(pid_t pid) {
    // Given 0 or a negative pid, kill would signal a group of processes rather than one.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace bench
