// Requests over the control channel as deployed: the answering daemon in a
// process of its own and this application using only the public header,
// beside the raw AF_UNIX datagram ping-pong of the same sizes with a
// single-threaded echo process (one socket per thread) and, for the 16-byte
// requests, beside N threads sharing one socket with the echo process
// (shared_socket.h: the two hand-offs). Runs of the library and of the
// references alternate, so that all meet the same noise.
//
// SetVar and GetVar: N application threads, each with one request
// outstanding. Action: the daemon keeps N actions outstanding and the
// application answers them in its callback; its reference sends the action's
// bytes and receives the answer's, one datagram each way as the application
// does.
//
// Usage: cross_process_bench [RUNS [SECONDS [CASE [THREADS]]]]
//        cross_process_bench --count SECONDS [CASE [THREADS]]
// CASE is a name (every size of it) or name/size. One line per run, of this
// process (all its threads):
//   mode kind case size threads requests seconds cpu_seconds context_switches req_bytes resp_bytes syscalls
// kind ref, shared-lf, shared-reader (16-byte cases, timed only) or lib;
// mode "timed" for the alternated runs; "counted" for --count, one run of
// ref and lib with the system calls counted (a perf event on this process and
// its threads; -1 where the kernel refuses it). The count is kept out of the
// timed runs: a syscall tracepoint slows every system call while it is on.
#include "answering_daemon.h"
#include "peer_processes.h"
#include "shared_socket.h"
#include "upnpapi.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <linux/perf_event.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::address_of;
using bench::kDeviceId;
using bench::kDeviceIdEscaped;
using bench::kSequence;
using bench::kService;
using bench::kServiceEscaped;
using bench::kVariable;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kGetVarValue = 4096;
constexpr std::size_t kActionArg = 4096;

// The per-thread-socket ping-pong, the two hand-offs on one shared socket,
// and the library; printed by these names.
enum class Kind { Ref, SharedLeaderFollower, SharedReader, Lib };
const char *const kKindNames[] = {"ref", "shared-lf", "shared-reader", "lib"};

const char *name_of(Kind kind) { return kKindNames[static_cast<int>(kind)]; }

struct Case {
    const char *name;
    std::size_t size;
};
const Case kCases[] = {{"setvar", 16}, {"getvar", 16}, {"getvar", kGetVarValue}, {"action", kActionArg}};
const int kThreads[] = {1, 4, 16, 64};

bool selected(const Case &c, const char *only) {
    if (!only) return true;
    const std::string name = std::string(c.name) + '/' + std::to_string(c.size);
    return name == only || std::strcmp(c.name, only) == 0;
}

// On the wire: marker, text, NUL.
std::size_t wire(const std::string &text) { return text.size() + 2; }

struct Sizes {
    std::size_t request, reply;
};

Sizes sizes_of(const Case &c) {
    const std::string id = kDeviceIdEscaped;
    if (std::strcmp(c.name, "setvar") == 0)
        return {wire("SETVAR:" + id + ':' + kSequence + ':' + kServiceEscaped + ':' + kVariable + ':' +
                     std::string(c.size, 'x')),
                wire("SETVAR_RESP:" + id + ':' + kSequence + ":0")};
    if (std::strcmp(c.name, "getvar") == 0)
        return {wire("GETVAR:" + id + ':' + kSequence + ':' + kServiceEscaped + ':' + kVariable),
                wire("GETVAR_RESP:" + id + ':' + kSequence + ":0:" + kServiceEscaped + ':' + kVariable + ':' +
                     std::string(c.size, 'v'))};
    return {wire(bench::action_text(id, "1000001", "SetValue", std::string(c.size, 'a'))),
            wire(bench::action_answer_text(id, "1000001"))};
}

// System calls entered by this process's threads, those started later
// included (an inherited perf event on the syscall tracepoint).
class SyscallCounter {
public:
    SyscallCounter() {
        const long id = tracepoint_id();
        if (id < 0) return;
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = static_cast<uint64_t>(id);
        attr.inherit = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~SyscallCounter() {
        if (fd_ >= 0) close(fd_);
    }
    SyscallCounter(const SyscallCounter &) = delete;
    SyscallCounter &operator=(const SyscallCounter &) = delete;

    long long read_now() const {
        uint64_t value = 0;
        if (fd_ < 0 || read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return -1;
        return static_cast<long long>(value);
    }

private:
    static long tracepoint_id() {
        for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream file(std::string(root) + "/events/raw_syscalls/sys_enter/id");
            long id = -1;
            if (file >> id) return id;
        }
        return -1;
    }
    int fd_ = -1;
};

SyscallCounter *counter_ = nullptr;  // only in --count

struct Usage {
    Clock::time_point at;
    double cpu_seconds;
    long switches;
    long long syscalls;  // -1: not counted
};

Usage usage_now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {Clock::now(), seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw,
            counter_ ? counter_->read_now() : -1};
}

struct Sample {
    uint64_t requests = 0;
    double seconds = 0, cpu_seconds = 0;
    long switches = 0;
    long long syscalls = -1;
};

// What `requests` over `seconds` used between two readings.
Sample sample_of(uint64_t requests, double seconds, const Usage &before, const Usage &after) {
    const bool counted = before.syscalls >= 0 && after.syscalls >= 0;
    return {requests, seconds, after.cpu_seconds - before.cpu_seconds, after.switches - before.switches,
            counted ? after.syscalls - before.syscalls : -1};
}

// `threads` threads repeat `request` (false: failed) from a common start
// for `seconds`; usage is counted from the start until the last has ended.
Sample run_threads(int threads, double seconds, const std::function<bool(int)> &request) {
    std::latch ready(threads), start(1);
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            ready.count_down();
            start.wait();
            uint64_t done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!request(t)) {
                    failed = true;
                    break;
                }
                ++done;
            }
            total += done;
        });
    ready.wait();
    const Usage before = usage_now();
    start.count_down();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &worker : workers) worker.join();
    const Usage after = usage_now();
    if (failed) return {};
    return sample_of(total.load(), std::chrono::duration<double>(after.at - before.at).count(), before, after);
}

Sample ping_pong(const Sizes &sizes, int threads, double seconds) {
    std::vector<int> fds;
    for (int t = 0; t < threads; ++t) {
        const int fd = bench::bind_datagram(bench::socket_path("benchref" + std::to_string(t)));
        if (fd < 0) break;
        fds.push_back(fd);
    }
    Sample sample;
    if (fds.size() == static_cast<std::size_t>(threads)) {
        const sockaddr_un echo = address_of(bench::EchoProcess::kPath);
        const auto *to = reinterpret_cast<const sockaddr *>(&echo);
        std::vector<unsigned char> request(sizes.request, 'q');
        const auto want = static_cast<uint32_t>(sizes.reply);
        std::memcpy(request.data(), &want, sizeof want);
        sample = run_threads(threads, seconds, [&](int t) {
            unsigned char reply[bench::kMaxDatagram + 1];
            if (sendto(fds[t], request.data(), request.size(), 0, to, sizeof echo) < 0) return false;
            return recv(fds[t], reply, sizeof reply, 0) == static_cast<ssize_t>(sizes.reply);
        });
    }
    for (std::size_t t = 0; t < fds.size(); ++t) {
        close(fds[t]);
        unlink(bench::socket_path("benchref" + std::to_string(t)).c_str());
    }
    return sample;
}

// N threads on one socket, the replies handed off by `HandOff`.
template <typename HandOff>
Sample shared_socket(const Sizes &sizes, int threads, double seconds) {
    const std::string path = bench::socket_path("benchshared");
    bench::SharedSocket socket(path.c_str(), address_of(bench::EchoProcess::kPath), sizes.request, sizes.reply);
    if (!socket.ok()) return {};
    HandOff hand_off(socket, threads);
    return run_threads(threads, seconds, [&](int t) { return hand_off.round_trip(t); });
}

Sample reference(Kind kind, const Sizes &sizes, int threads, double seconds) {
    switch (kind) {
    case Kind::SharedLeaderFollower: return shared_socket<bench::LeaderFollower>(sizes, threads, seconds);
    case Kind::SharedReader: return shared_socket<bench::Reader>(sizes, threads, seconds);
    default: return ping_pong(sizes, threads, seconds);
    }
}

UpnpapiDevice *device_ = nullptr;

int32_t on_action(void *, UpnpapiDevice *, const char *, const char *, const char *, const char *action, int,
                  ActionArg *args) {
    return action && args && args->arg_value && std::strlen(args->arg_value) == kActionArg ? 0 : 1;
}

Sample library(bench::DaemonProcess &daemon, const Case &c, int threads, double seconds) {
    if (std::strcmp(c.name, "action") == 0) {
        const Usage before = usage_now();
        const auto drive =
            daemon.drive_actions(bench::kAppName, kDeviceIdEscaped, static_cast<uint32_t>(threads), seconds, c.size);
        const Usage after = usage_now();
        if (drive.answered == 0) return {};
        return sample_of(drive.answered, drive.seconds, before, after);
    }
    if (std::strcmp(c.name, "setvar") == 0) {
        const std::string value(c.size, 'x');
        return run_threads(threads, seconds, [&](int) {
            return UpnpapiSetVar(device_, kService, kVariable, value.c_str()) == UPNPAPI_OK;
        });
    }
    return run_threads(threads, seconds, [&](int) {
        char value[bench::kMaxDatagram];
        return UpnpapiGetVar(device_, kService, kVariable, value, sizeof value) == UPNPAPI_OK &&
               std::strlen(value) == c.size;
    });
}

// `mode` "timed" or "counted"; nullptr: a warm-up, not printed.
bool measure(bench::DaemonProcess &daemon, Kind kind, const Case &c, int threads, double seconds, const char *mode) {
    const Sizes sizes = sizes_of(c);
    const Sample s =
        kind == Kind::Lib ? library(daemon, c, threads, seconds) : reference(kind, sizes, threads, seconds);
    if (s.requests == 0) {
        std::fprintf(stderr, "%s %s/%zu with %d threads failed\n", name_of(kind), c.name, c.size, threads);
        return false;
    }
    if (mode)
        std::printf("%s %s %s %zu %d %llu %.6f %.6f %ld %zu %zu %lld\n", mode, name_of(kind), c.name, c.size, threads,
                    static_cast<unsigned long long>(s.requests), s.seconds, s.cpu_seconds, s.switches, sizes.request,
                    sizes.reply, s.syscalls);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // "--count" stands where RUNS would: one run of each kind.
    const bool count = argc > 1 && std::strcmp(argv[1], "--count") == 0;
    const int runs = count ? 1 : argc > 1 ? std::atoi(argv[1]) : 7;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
    const char *only_case = argc > 3 ? argv[3] : nullptr;
    const int only_threads = argc > 4 ? std::atoi(argv[4]) : 0;
    if (runs < 1 || seconds <= 0) {
        std::fprintf(stderr,
                     "usage: %s [RUNS [SECONDS [CASE [THREADS]]]]\n       %s --count SECONDS [CASE [THREADS]]\n",
                     argv[0], argv[0]);
        return 2;
    }
    // Both peers are forked before the library starts its threads, and
    // before the counter, which the library's threads inherit.
    bench::DaemonProcess daemon(kGetVarValue);
    bench::EchoProcess echo;
    if (!daemon.ok() || !echo.ok()) {
        std::fprintf(stderr, "cannot start the peers on %s and %s (is a daemon running?)\n", bench::kDaemonPath,
                     bench::EchoProcess::kPath);
        return 1;
    }
    SyscallCounter counter;
    if (count) counter_ = &counter;
    if (UpnpapiInit(bench::kAppName) != UPNPAPI_OK ||
        UpnpapiAddDevice(kDeviceId, "urn:schemas-upnp-org:device:Bench:1", nullptr, on_action, nullptr, 0, 0,
                         &device_) != UPNPAPI_OK) {
        std::fprintf(stderr, "cannot start the library against the answering daemon\n");
        UpnpapiDeinit();
        return 1;
    }
    const char *mode = count ? "counted" : "timed";
    bool ok = true;
    for (const Case &c : kCases) {
        if (!selected(c, only_case)) continue;
        ok = ok && daemon.set_value_size(c.size);
        for (int threads : kThreads) {
            if (only_threads && only_threads != threads) continue;
            std::fprintf(stderr, "%s/%zu, %d threads ...\n", c.name, c.size, threads);
            // The shared socket for the 16-byte requests, which its goals
            // are about; not in the count.
            std::vector<Kind> kinds{Kind::Ref, Kind::Lib};
            if (!count && c.size == 16)
                kinds.insert(kinds.begin() + 1, {Kind::SharedLeaderFollower, Kind::SharedReader});
            // A short warm-up of each, then rounds, the order turned by one each round.
            for (const Kind kind : kinds) ok = ok && measure(daemon, kind, c, threads, seconds / 4, nullptr);
            for (int run = 0; ok && run < runs; ++run)
                for (std::size_t i = 0; ok && i < kinds.size(); ++i)
                    ok = measure(daemon, kinds[(i + static_cast<std::size_t>(run)) % kinds.size()], c, threads, seconds,
                                 mode);
        }
    }
    UpnpapiRemoveDevice(device_);
    UpnpapiDeinit();
    return ok ? 0 : 1;
}
