/*
 * Starts child programs with fork and execv and collects how they end. One path runs a program to
 * its end: run_program drains both pipes and then reaps, and upnpctl and upnpctl_json build their
 * argument lists on top of it. The other path keeps a daemon alive beside the test with its output
 * in a log file, and Simulator uses the first path to ask whether that daemon answers yet. Both
 * paths end in reap with a deadline, so a child that hangs is killed.
 */
#include "devkit_process.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace devkit_test {

namespace {

// The pointers lead into the strings of `argv`, which must outlive the result; execv wants the
// closing null. Callers build this before fork, as allocating in the child could hang on a heap
// lock that another thread held.
std::vector<char *> c_args(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    for (const std::string &a : argv) out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for the child until the deadline; kills it after that. Its status, -1 if killed.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        // Tested after waitpid, so a child that has already ended gives its real status even when
        // the deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Outcome run_program(const std::vector<std::string> &argv, int limit_ms) {
    Outcome run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    auto args = c_args(argv);
    pid_t pid = fork();
    if (pid == 0) {
        // A test that aborts (a sanitizer report) must not leave its child behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's copies of the write ends must go, or read would never see the end of the
    // streams.
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (pid > 0 && open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
        // Waits in steps of 50 ms so that the deadline is looked at even while the child is
        // silent; poll skips an entry whose fd is -1.
        if (poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    if (pid > 0) run.status = reap(pid, deadline);
    return run;
}

Outcome upnpctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {UPNPCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::optional<mirqtools::json::Value> upnpctl_json(const std::vector<std::string> &args) {
    std::vector<std::string> with_json = {"--json"};
    with_json.insert(with_json.end(), args.begin(), args.end());
    Outcome run = upnpctl(with_json);
    // The exit status is not looked at, so the answer to an action that failed is returned as
    // well.
    auto value = mirqtools::json::parse(run.out);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

DaemonProcess::DaemonProcess(const std::vector<std::string> &argv) {
    log_path_ =
        "daemon-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log";
    auto c = c_args(argv);
    int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        // A test that aborts (a sanitizer report) must not leave its child behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(log, 1);
        dup2(log, 2);
        execv(c[0], c.data());
        _exit(127);
    }
    if (log >= 0) close(log);
}

DaemonProcess::~DaemonProcess() {
    stop();
    unlink(log_path_.c_str());
}

bool DaemonProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Once reaped, the number may go to another process, which stop() would then signal.
    pid_ = -1;
    return false;
}

std::optional<int> DaemonProcess::wait_exit(int limit_ms) {
    for (int waited = 0; running() && waited < limit_ms; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) return std::nullopt;
    return status_;
}

int DaemonProcess::stop() {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    status_ = reap(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    pid_ = -1;
    return status_;
}

Simulator::Simulator(const std::vector<std::string> &args)
    : DaemonProcess([&] {
          std::vector<std::string> argv = {UPNPD_SIM_PATH};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
      }()) {}

bool Simulator::ready() {
    // A simulator that ended at once stops the wait early; otherwise 100 rounds of 50 ms make the
    // 5 s, plus the time the upnpctl runs take.
    for (int i = 0; i < 100 && running(); ++i) {
        if (upnpctl({"list"}).status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string DaemonProcess::log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace devkit_test
