// Child processes for the development kit tests: the simulator as a
// long-running child, and upnpctl runs with their output captured.
#pragma once

#include "json.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace devkit_test {

struct Outcome {
    int status = -1;  // exit status; -1 when it was killed or did not end in time
    std::string out, err;
};

// Runs a program to its end, at most `limit_ms`, capturing both streams.
Outcome run_program(const std::vector<std::string> &argv, int limit_ms = 20000);

// upnpctl with these arguments.
Outcome upnpctl(const std::vector<std::string> &args);
// upnpctl --json: the answer object, or nullopt when the output is no JSON object.
std::optional<mirqtools::json::Value> upnpctl_json(const std::vector<std::string> &args);

// A running daemon (argv[0] its program), its output in a log file;
// stopped by its process id when destroyed.
class DaemonProcess {
public:
    explicit DaemonProcess(const std::vector<std::string> &argv);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Whether it still runs; reaps it when it ended.
    bool running();
    // Waits up to `limit_ms` for it to end by itself: its exit status, or
    // nullopt while it still runs.
    std::optional<int> wait_exit(int limit_ms);
    // Sends SIGTERM unless it ended already, and waits; the exit status, -1
    // when it had to be killed.
    int stop();
    // What it printed so far.
    std::string log() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;  // -1 once reaped
    int status_ = -1;
    std::string log_path_;
};

// A running upnpd-sim.
class Simulator : public DaemonProcess {
public:
    explicit Simulator(const std::vector<std::string> &args = {});
    // Whether it answers on its command socket (waits up to 5 s); false
    // when it ended instead.
    bool ready();
};

}  // namespace devkit_test
