#include "peer_processes.h"

#include "answering_daemon.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Called once for each child. Closing the descriptor afterwards leaves the pipe without a writer,
// as nothing more is reported.
void report(int fd, bool ok) {
    const char status = ok ? 1 : 0;
    if (write(fd, &status, 1) != 1) _exit(1);
    close(fd);
}

// Moves this process to the CPU named by BENCH_PEER_CPU, if set.
bool pin_to_peer_cpu() {
    const char *cpu = std::getenv("BENCH_PEER_CPU");
    if (!cpu || !*cpu) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    // Pid 0 means the calling thread. Threads started later inherit the mask, which is why
    // fork_peer pins before it runs the child's work.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Runs `child` in a forked process that ends with its parent; the child
// reports readiness (1) or failure (0) on `ready`. 0 on failure.
template <typename Child>
pid_t fork_peer(Child child) {
    int ready[2];
    if (pipe(ready) != 0) return 0;
    // Taken before the fork, for the child to compare with. If the parent died before prctl took
    // effect, no signal would come; getppid then differs and the child leaves by itself.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return 0;
    }
    if (pid == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        if (!pin_to_peer_cpu()) {
            report(ready[1], false);
            _exit(1);
        }
        child(ready[1]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written twice.
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before reporting gives end
    // of file here instead of blocking the read forever.
    close(ready[1]);
    char status = 0;
    const bool started = read(ready[0], &status, 1) == 1 && status == 1;
    close(ready[0]);
    if (!started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

// From the parent to the daemon child: drive actions, answer GETVAR with
// values of `arg_size` characters from now on, or send stamped actions.
struct Command {
    enum Kind : uint32_t { kDrive, kValueSize, kStamped } kind;
    uint32_t in_flight;
    uint32_t arg_size;
    double seconds;
    char app[64];
    char device_id[64];
};

DaemonProcess::Drive drive(int fd, const Command &command) {
    const sockaddr_un app = address_of(socket_path(command.app));
    const auto *to = reinterpret_cast<const sockaddr *>(&app);
    std::vector<unsigned char> reply(kMaxDatagram + 1);
    std::string datagram;
    uint32_t reqno = 1000000;  // seven digits for every run
    auto send_next = [&] {
        datagram.assign(1, '\x80');
        datagram +=
            action_text(command.device_id, std::to_string(++reqno), "SetValue", std::string(command.arg_size, 'a'));
        datagram += '\0';
        return sendto(fd, datagram.data(), datagram.size(), 0, to, sizeof app) >= 0;
    };
    const std::string answer_prefix =
        "\x80"
        "ACTION_RESP:" +
        std::string(command.device_id) + ':';
    DaemonProcess::Drive result;
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(command.seconds));
    auto last = start;
    uint32_t outstanding = 0;
    for (uint32_t i = 0; i < command.in_flight; ++i) outstanding += send_next() ? 1 : 0;
    while (outstanding > 0) {
        const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        const auto now = Clock::now();
        if (n <= 0) {
            if (now > deadline + std::chrono::seconds(5)) break;  // the application stopped answering
            continue;
        }
        const std::string text(reinterpret_cast<const char *>(reply.data()), static_cast<size_t>(n));
        if (text.rfind(answer_prefix, 0) != 0 || text.size() < 3 || text.compare(text.size() - 3, 3, ":0\0", 3) != 0)
            continue;
        --outstanding;
        ++result.answered;
        last = now;
        if (now < deadline && send_next()) ++outstanding;
    }
    result.seconds = std::chrono::duration<double>(last - start).count();
    return result;
}

// Stamped actions, one at a time at random gaps of 0.2-2 ms, while the
// answering loop goes on: their answers reach that loop, which drops them.
DaemonProcess::Drive send_stamped(int fd, const Command &command) {
    const sockaddr_un app = address_of(socket_path(command.app));
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap_us(200, 2000);
    uint32_t reqno = 1000000;
    DaemonProcess::Drive result;
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(command.seconds));
    while (Clock::now() < deadline) {
        std::string datagram = "\x80";
        datagram +=
            action_text(command.device_id, std::to_string(++reqno), kStampedAction, std::to_string(monotonic_ns()));
        datagram += '\0';
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&app), sizeof app) >= 0)
            ++result.answered;
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// The daemon child: answers on its own thread; on a command it pauses that
// thread and drives actions on the same socket, or sends stamped actions
// beside it.
void daemon_main(int ready, int commands, std::size_t value_size) {
    AnsweringDaemon daemon;
    daemon.set_value_size(value_size);
    report(ready, daemon.ok());
    if (!daemon.ok()) return;
    daemon.start();
    Command command;
    while (read(commands, &command, sizeof command) == static_cast<ssize_t>(sizeof command)) {
        command.app[sizeof command.app - 1] = command.device_id[sizeof command.device_id - 1] = '\0';
        DaemonProcess::Drive result;
        if (command.kind == Command::kValueSize) {
            daemon.set_value_size(command.arg_size);
        } else if (command.kind == Command::kStamped) {
            result = send_stamped(daemon.fd(), command);
        } else {
            daemon.pause();
            result = drive(daemon.fd(), command);
            daemon.start();
        }
        if (write(commands, &result, sizeof result) != static_cast<ssize_t>(sizeof result)) break;
    }
}

void echo_main(int ready, const std::string &path) {
    const int fd = bind_datagram(path);
    report(ready, fd >= 0);
    if (fd < 0) return;
    std::vector<unsigned char> in(kMaxDatagram + 1), out(kMaxDatagram, 'r');
    for (;;) {
        sockaddr_un from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 4) continue;
        uint32_t size;
        std::memcpy(&size, in.data(), sizeof size);
        if (size > out.size()) size = static_cast<uint32_t>(out.size());
        // Bytes 4..8 name the asking thread of a shared socket.
        if (n >= 8 && size >= 8) std::memcpy(out.data(), in.data(), 8);
        sendto(fd, out.data(), size, 0, reinterpret_cast<sockaddr *>(&from), from_length);
    }
}

// Runs this process on the CPUs of BENCH_FLOOD_CPUS, if set.
bool pin_to_flood_cpus() {
    const char *list = std::getenv("BENCH_FLOOD_CPUS");
    if (!list || !*list) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char *p = list; *p;) {
        char *end = nullptr;
        CPU_SET(static_cast<int>(std::strtol(p, &end, 10)), &set);
        if (end == p) return false;
        p = *end == ',' ? end + 1 : end;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The flooder child: takes the other user, stops itself until switched on,
// then sends what a stranger might, as fast as the socket takes it.
void flood_main(int ready, uid_t uid, gid_t gid, const std::string &path, pid_t parent) {
    const bool dropped = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && getuid() == uid;
    // A change of user clears the parent-death signal.
    const bool tied = prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    report(ready, dropped && tied && fd >= 0 && pin_to_flood_cpus());
    if (!dropped || !tied || fd < 0) return;
    raise(SIGSTOP);
    const sockaddr_un to = address_of(path);
    static const char datagram[] =
        "\x80"
        "SETVAR_RESP:uuid\\:bench-1:1:0";
    for (;;) {
        if (sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0 &&
            (errno == ENOENT || errno == ECONNREFUSED))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nobody there yet
    }
}

}  // namespace

Flooders::Flooders(int count, const char *user, const std::string &path) {
    const passwd *entry = getpwnam(user);
    if (!entry || geteuid() != 0) return;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork_peer([&](int ready) { flood_main(ready, uid, gid, path, parent); });
        if (pid <= 0) return;
        pids_.push_back(pid);
        int status = 0;
        if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return;
    }
    ok_ = true;
}

Flooders::~Flooders() {
    for (const pid_t pid : pids_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void Flooders::on() {
    for (const pid_t pid : pids_) kill(pid, SIGCONT);
}

void Flooders::off() {
    for (const pid_t pid : pids_) {
        kill(pid, SIGSTOP);
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
    }
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string action_text(const std::string &device_id, const std::string &reqno, const std::string &action,
                        const std::string &value) {
    return "ACTION:" + device_id + ':' + reqno + ":192.168.1.2:0:uuid\\:peer:0:" + action + ":Value:" + value;
}

std::string action_answer_text(const std::string &device_id, const std::string &reqno) {
    return "ACTION_RESP:" + device_id + ':' + reqno + ":0";
}

DaemonProcess::DaemonProcess(std::size_t value_size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = fork_peer([&](int ready) {
        // If the child kept this copy of the parent's end, its own read could never meet end of
        // file.
        close(pair[0]);
        daemon_main(ready, pair[1], value_size);
    });
    close(pair[1]);
    command_fd_ = pair[0];
}

DaemonProcess::~DaemonProcess() {
    // The child's command loop ends, and the daemon removes its socket file.
    if (command_fd_ >= 0) close(command_fd_);
    // Must follow the close above: the child leaves its loop only at end of file, and waiting
    // first would block.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

DaemonProcess::Drive DaemonProcess::drive_actions(const std::string &app, const std::string &device_id,
                                                  uint32_t in_flight, double seconds, std::size_t arg_size) {
    Command command{Command::kDrive, in_flight, static_cast<uint32_t>(arg_size), seconds, {}, {}};
    std::snprintf(command.app, sizeof command.app, "%s", app.c_str());
    std::snprintf(command.device_id, sizeof command.device_id, "%s", device_id.c_str());
    Drive result;
    // The read blocks for the whole run. A failed or short transfer gives a default Drive, with 0
    // answered and 0 seconds.
    if (write(command_fd_, &command, sizeof command) != static_cast<ssize_t>(sizeof command) ||
        read(command_fd_, &result, sizeof result) != static_cast<ssize_t>(sizeof result))
        return {};
    return result;
}

bool DaemonProcess::begin_stamped_actions(const std::string &app, const std::string &device_id, double seconds) {
    Command command{Command::kStamped, 0, 0, seconds, {}, {}};
    std::snprintf(command.app, sizeof command.app, "%s", app.c_str());
    std::snprintf(command.device_id, sizeof command.device_id, "%s", device_id.c_str());
    return write(command_fd_, &command, sizeof command) == static_cast<ssize_t>(sizeof command);
}

DaemonProcess::Drive DaemonProcess::end_stamped_actions() {
    Drive result;
    if (read(command_fd_, &result, sizeof result) != static_cast<ssize_t>(sizeof result)) return {};
    return result;
}

bool DaemonProcess::set_value_size(std::size_t value_size) {
    const Command command{Command::kValueSize, 0, static_cast<uint32_t>(value_size), 0, {}, {}};
    // Its contents are not used; its arrival shows that the child has applied the new size.
    Drive done;
    return write(command_fd_, &command, sizeof command) == static_cast<ssize_t>(sizeof command) &&
           read(command_fd_, &done, sizeof done) == static_cast<ssize_t>(sizeof done);
}

EchoProcess::EchoProcess(std::string path)
    : path_(std::move(path)), pid_(fork_peer([this](int ready) { echo_main(ready, path_); })) {}

EchoProcess::~EchoProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    unlink(path_.c_str());
}

}  // namespace bench
