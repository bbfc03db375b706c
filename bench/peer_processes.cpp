/*
 * Forks the benchmark's peers and lets the parent command one of them. Both start through
 * fork_peer, which returns only when the child has reported on a pipe, so a successful start means
 * that the peer's socket is ready. For the daemon, each parent call writes one Command to a socket
 * pair and blocks until one Drive comes back; daemon_main handles them in turn. While drive
 * exchanges actions with the application, the daemon's own answering thread is paused, because
 * both read the same socket.
 */
#include "peer_processes.h"

#include "answering_daemon.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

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

// From the parent to the daemon child: drive actions, or answer GETVAR with
// values of `arg_size` characters from now on.
struct Command {
    // Commands cross the socket pair as raw bytes. Both ends are the same program after a fork, so
    // the layout agrees; the names are arrays because a pointer would mean nothing to the other
    // process.
    enum Kind : uint32_t { kDrive, kValueSize } kind;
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
    // A datagram is the byte 0x80, the text and a terminating NUL. Each call uses a new request
    // number, the first being 1000001.
    auto send_next = [&] {
        datagram.assign(1, '\x80');
        datagram += action_text(command.device_id, std::to_string(++reqno), command.arg_size);
        datagram += '\0';
        return sendto(fd, datagram.data(), datagram.size(), 0, to, sizeof app) >= 0;
    };
    // The literal is split after \x80 because a hex escape takes in every hex digit that follows,
    // and the A and C of ACTION are such digits.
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
    // Only sends that succeeded are counted, so the loop below does not wait for answers to
    // requests that never left.
    for (uint32_t i = 0; i < command.in_flight; ++i) outstanding += send_next() ? 1 : 0;
    while (outstanding > 0) {
        const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        const auto now = Clock::now();
        if (n <= 0) {
            // A failed receive is retried until 5 seconds past the deadline: with seconds = 2, the
            // loop gives up after about 7.
            if (now > deadline + std::chrono::seconds(5)) break;  // the application stopped answering
            continue;
        }
        const std::string text(reinterpret_cast<const char *>(reply.data()), static_cast<size_t>(n));
        // The length 3 is given explicitly so that the NUL is compared too: an answer must end in
        // colon, zero, NUL. Other datagrams leave outstanding unchanged.
        if (text.rfind(answer_prefix, 0) != 0 || text.size() < 3 || text.compare(text.size() - 3, 3, ":0\0", 3) != 0)
            continue;
        --outstanding;
        ++result.answered;
        last = now;
        // One answer allows one new send, so outstanding never exceeds in_flight. After the
        // deadline nothing is sent and the count runs down to 0.
        if (now < deadline && send_next()) ++outstanding;
    }
    // Measured to the last accepted answer, so a final wait without answers does not count; with
    // no answer at all it is 0.
    result.seconds = std::chrono::duration<double>(last - start).count();
    return result;
}

// The daemon child: answers on its own thread; on a command it pauses that
// thread and drives actions on the same socket.
void daemon_main(int ready, int commands, std::size_t value_size) {
    AnsweringDaemon daemon;
    daemon.set_value_size(value_size);
    report(ready, daemon.ok());
    if (!daemon.ok()) return;
    daemon.start();
    Command command;
    // Ends at end of file, once no process holds the parent's end open. Returning then destroys
    // the daemon object before fork_peer calls _exit.
    while (read(commands, &command, sizeof command) == static_cast<ssize_t>(sizeof command)) {
        command.app[sizeof command.app - 1] = command.device_id[sizeof command.device_id - 1] = '\0';
        DaemonProcess::Drive result;
        if (command.kind == Command::kValueSize) {
            daemon.set_value_size(command.arg_size);
        } else {
            daemon.pause();
            result = drive(daemon.fd(), command);
            daemon.start();
        }
        // Every command gets a reply, kValueSize an empty one, which keeps the two sides in step.
        if (write(commands, &result, sizeof result) != static_cast<ssize_t>(sizeof result)) break;
    }
}

void echo_main(int ready) {
    const int fd = bind_datagram(EchoProcess::kPath);
    report(ready, fd >= 0);
    if (fd < 0) return;
    std::vector<unsigned char> in(kMaxDatagram + 1), out(kMaxDatagram, 'r');
    for (;;) {
        sockaddr_un from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        // Covers errors (-1) as well as datagrams too short to hold the four-byte size, which is
        // in host byte order.
        if (n < 4) continue;
        uint32_t size;
        std::memcpy(&size, in.data(), sizeof size);
        if (size > out.size()) size = static_cast<uint32_t>(out.size());
        sendto(fd, out.data(), size, 0, reinterpret_cast<sockaddr *>(&from), from_length);
    }
}

}  // namespace

// The text alone, without the 0x80 and NUL that drive adds. With arg_size 3 it ends in
// ":SetValue:Value:aaa". The device id must already be escaped, since it is inserted unchanged.
std::string action_text(const std::string &device_id, const std::string &reqno, std::size_t arg_size) {
    return "ACTION:" + device_id + ':' + reqno +
           ":192.168.1.2:0:uuid\\:peer:0:SetValue:Value:" + std::string(arg_size, 'a');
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

bool DaemonProcess::set_value_size(std::size_t value_size) {
    const Command command{Command::kValueSize, 0, static_cast<uint32_t>(value_size), 0, {}, {}};
    // Its contents are not used; its arrival shows that the child has applied the new size.
    Drive done;
    return write(command_fd_, &command, sizeof command) == static_cast<ssize_t>(sizeof command) &&
           read(command_fd_, &done, sizeof done) == static_cast<ssize_t>(sizeof done);
}

EchoProcess::EchoProcess() : pid_(fork_peer([](int ready) { echo_main(ready); })) {}

EchoProcess::~EchoProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // echo_main loops until the signal ends it and so cannot remove its socket file; the parent
    // does so once the child is gone.
    unlink(kPath);
}

}  // namespace bench
