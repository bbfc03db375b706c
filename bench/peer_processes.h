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

namespace bench {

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

private:
    pid_t pid_ = 0;
    int command_fd_ = -1;
};

// The reference peer: a single thread that answers each datagram on `path`
// with as many bytes as its first four ask for.
class EchoProcess {
public:
    static constexpr const char *kPath = "/var/tmp/me_benchecho.ctl";
    EchoProcess();
    ~EchoProcess();
    EchoProcess(const EchoProcess &) = delete;
    EchoProcess &operator=(const EchoProcess &) = delete;
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// The ACTION datagram's text for request number `reqno`, and its answer.
std::string action_text(const std::string &device_id, const std::string &reqno, std::size_t arg_size);
std::string action_answer_text(const std::string &device_id, const std::string &reqno);

}  // namespace bench
