// The two peers of the cross-process benchmark, each in a child process of
// its own as deployed: the answering daemon, which can also drive actions
// into the application, and the reference's echo peer. Both are forked
// before the application starts the library, and end with their parent.
// With BENCH_PEER_CPU=N in the environment both run on CPU N only, so that
// the application's cores and the peers' core stay the same in every run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr const char *kStampedAction = "Stamp";

// The answering daemon (GETVAR values of `value_size` characters) on the
// daemon's socket, with a command line to its parent.
class DaemonProcess {
public:
    explicit DaemonProcess(std::size_t value_size);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    bool ok() const { return pid_ > 0; }

    // GETVAR values of `value_size` characters from now on.
    bool set_value_size(std::size_t value_size);

    struct Drive {
        uint64_t answered = 0;  // ACTION_RESP with code 0
        double seconds = 0;     // from the first send to the last answer
    };
    // Sends actions for `device_id` (escaped) with one argument of
    // `arg_size` characters to the application `app`, keeping `in_flight`
    // unanswered, for about `seconds`; then waits for those still out.
    Drive drive_actions(const std::string &app, const std::string &device_id, uint32_t in_flight, double seconds,
                        std::size_t arg_size);

    // Sends actions named kStampedAction to `app` for `seconds`, one at a
    // time at random gaps of 0.2-2 ms, each with the CLOCK_MONOTONIC
    // nanoseconds of its send as its value, while the daemon keeps
    // answering; end_stamped_actions waits for the end (answered: sent).
    bool begin_stamped_actions(const std::string &app, const std::string &device_id, double seconds);
    Drive end_stamped_actions();

private:
    pid_t pid_ = 0;
    int command_fd_ = -1;
};

// The reference peer: a single thread that answers each datagram on `path`
// with as many bytes as its first four ask for, the first eight of them
// copied from the datagram.
class EchoProcess {
public:
    static constexpr const char *kPath = "/var/tmp/me_benchecho.ctl";
    explicit EchoProcess(std::string path = kPath);
    ~EchoProcess();
    EchoProcess(const EchoProcess &) = delete;
    EchoProcess &operator=(const EchoProcess &) = delete;
    bool ok() const { return pid_ > 0; }

private:
    std::string path_;
    pid_t pid_ = 0;
};

// Processes of another local user that send datagrams at an application's
// socket as fast as it takes them, while on. They start off (stopped); with
// BENCH_FLOOD_CPUS="a,b,..." in the environment they run on those CPUs.
class Flooders {
public:
    // `count` processes as `user`, at `path`; not ok() when that user
    // cannot be taken (not root, or no such user).
    Flooders(int count, const char *user, const std::string &path);
    ~Flooders();
    Flooders(const Flooders &) = delete;
    Flooders &operator=(const Flooders &) = delete;
    bool ok() const { return ok_; }
    void on();
    void off();  // returns once all are stopped

private:
    std::vector<pid_t> pids_;
    bool ok_ = false;
};

// CLOCK_MONOTONIC in ns: the stamped actions' time, the same in every process.
int64_t monotonic_ns();

// The ACTION datagram's text for request number `reqno` with one argument,
// Value, and its answer.
std::string action_text(const std::string &device_id, const std::string &reqno, const std::string &action,
                        const std::string &value);
std::string action_answer_text(const std::string &device_id, const std::string &reqno);

}  // namespace bench
