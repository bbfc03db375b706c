// How long an ACTION takes from the daemon's send to the callback, while the
// application's threads make requests, and what a flood from another local
// user does to that and to a request's round trip. The answering daemon runs
// in a process of its own and sends stamped actions (peer_processes.h) while
// it answers the requests; the callback takes the time.
//
// Usage: dispatch_latency_bench RUNS SECONDS
//        dispatch_latency_bench --flood RUNS SECONDS FLOODERS
// The first: RUNS rounds, in each every load for SECONDS (the order turned
// by one each round), one line per run:
//   latency LOAD ROUND samples sent p50_us p90_us p99_us max_us requests
// LOAD: 0 (no requests), every20ms (one thread, a SetVar every 20 ms),
// random12ms (one thread, 0-12 ms between SetVars), 8, 32, 64 (threads
// with a SetVar always outstanding).
// --flood: the application's socket open to all (a daemon user set), and
// FLOODERS processes of the user nobody that send at it; RUNS rounds of a
// quiet and a flooded run (alternated), each the SetVar round trip of one
// and of eight threads for SECONDS each, then the actions with no requests
// for SECONDS:
//   flood SIDE ROUND rt1_us rt8_us samples p50_us p99_us max_us
// SIDE quiet or flooded; a round trip -1 when a request failed.
// "flood unavailable: ..." when the other user cannot be taken (not root).
#include "answering_daemon.h"
#include "peer_processes.h"
#include "upnpapi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kFloodUser = "nobody";
// The daemon user that opens the application's socket to all users; any
// user but root, the application's and the flooders' would do.
constexpr const char *kDaemonUser = "daemon";

UpnpapiDevice *device_ = nullptr;

// Dispatch latencies of the stamped actions of one run, in ns.
std::vector<int64_t> latencies_(1 << 18);
std::atomic<std::size_t> recorded_{0};

int32_t on_action(void *, UpnpapiDevice *, const char *, const char *, const char *, const char *action, int,
                  ActionArg *args) {
    const int64_t now = bench::monotonic_ns();
    if (!action || std::strcmp(action, bench::kStampedAction) != 0 || !args || !args->arg_value) return 1;
    const std::size_t i = recorded_.fetch_add(1);
    if (i < latencies_.size()) latencies_[i] = now - std::strtoll(args->arg_value, nullptr, 10);
    return 0;
}

bool set_var() { return UpnpapiSetVar(device_, bench::kService, bench::kVariable, "0123456789abcdef") == UPNPAPI_OK; }

enum class Load { None, Every20ms, Random12ms, Threads1, Threads8, Threads32, Threads64 };
const Load kLoads[] = {Load::None, Load::Every20ms, Load::Random12ms, Load::Threads8, Load::Threads32, Load::Threads64};

const char *name_of(Load load) {
    switch (load) {
    case Load::None: return "0";
    case Load::Every20ms: return "every20ms";
    case Load::Random12ms: return "random12ms";
    case Load::Threads1: return "1";
    case Load::Threads8: return "8";
    case Load::Threads32: return "32";
    case Load::Threads64: return "64";
    }
    return "?";
}

int threads_of(Load load) {
    switch (load) {
    case Load::None: return 0;
    case Load::Every20ms:
    case Load::Random12ms:
    case Load::Threads1: return 1;
    case Load::Threads8: return 8;
    case Load::Threads32: return 32;
    case Load::Threads64: return 64;
    }
    return 0;
}

// The requests of `load` for `seconds`; -1 when one failed.
long long make_requests(Load load, double seconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<long long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_of(load); ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            std::uniform_int_distribution<int> pause_us(0, 12000);
            auto next = Clock::now();
            long long done = 0;
            while (Clock::now() < end) {
                if (!set_var()) {
                    failed = true;
                    break;
                }
                ++done;
                if (load == Load::Every20ms) {
                    next += std::chrono::milliseconds(20);
                    std::this_thread::sleep_until(std::min(next, end));
                } else if (load == Load::Random12ms) {
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
                }
            }
            total += done;
        });
    if (threads.empty()) std::this_thread::sleep_until(end);
    for (auto &thread : threads) thread.join();
    return failed ? -1 : total.load();
}

struct Latency {
    std::size_t samples = 0;
    uint64_t sent = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;  // µs
};

// Stamped actions for `seconds` while `load` makes its requests.
Latency stamped_run(bench::DaemonProcess &daemon, Load load, double seconds, long long *requests) {
    // What the last requests left behind settles first: "no requests" means none lately.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorded_ = 0;
    Latency result;
    if (!daemon.begin_stamped_actions(bench::kAppName, bench::kDeviceIdEscaped, seconds)) return result;
    *requests = make_requests(load, seconds);
    result.sent = daemon.end_stamped_actions().answered;
    // The last action sent may still be on its way to the callback.
    for (int i = 0; i < 100 && recorded_.load() < result.sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int64_t> got(latencies_.begin(),
                             latencies_.begin() + static_cast<long>(std::min(recorded_.load(), latencies_.size())));
    std::sort(got.begin(), got.end());
    result.samples = got.size();
    if (got.empty()) return result;
    auto at = [&](double q) {
        return static_cast<double>(got[std::min(got.size() - 1, static_cast<std::size_t>(q * got.size()))]) / 1e3;
    };
    result.p50 = at(0.5);
    result.p90 = at(0.9);
    result.p99 = at(0.99);
    result.max = static_cast<double>(got.back()) / 1e3;
    return result;
}

bool latency_rounds(bench::DaemonProcess &daemon, int runs, double seconds) {
    constexpr std::size_t n = std::size(kLoads);
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < n; ++i) {
            const Load load = kLoads[(i + static_cast<std::size_t>(run)) % n];
            std::fprintf(stderr, "round %d, %s requesting ...\n", run + 1, name_of(load));
            long long requests = 0;
            const Latency l = stamped_run(daemon, load, seconds, &requests);
            if (l.samples == 0 || requests < 0 || (threads_of(load) > 0 && requests == 0)) {
                std::fprintf(stderr, "no actions answered or a request failed (%s requesting)\n", name_of(load));
                return false;
            }
            std::printf("latency %s %d %zu %llu %.1f %.1f %.1f %.1f %lld\n", name_of(load), run, l.samples,
                        static_cast<unsigned long long>(l.sent), l.p50, l.p90, l.p99, l.max, requests);
            std::fflush(stdout);
        }
    }
    return true;
}

// The SetVar round trip in µs of `load`'s threads over `seconds`; -1 when one failed.
double round_trip_us(Load load, double seconds) {
    const auto start = Clock::now();
    const long long requests = make_requests(load, seconds);
    if (requests <= 0) return -1;
    return threads_of(load) * std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
           static_cast<double>(requests);
}

bool flood_rounds(bench::DaemonProcess &daemon, bench::Flooders &flooders, int runs, double seconds) {
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < 2; ++i) {
            const bool flooded = (i + run) % 2 == 1;
            std::fprintf(stderr, "round %d, %s ...\n", run + 1, flooded ? "flooded" : "quiet");
            if (flooded) flooders.on();
            const double rt1 = round_trip_us(Load::Threads1, seconds);
            const double rt8 = round_trip_us(Load::Threads8, seconds);
            long long requests = 0;
            const Latency l = stamped_run(daemon, Load::None, seconds, &requests);
            if (flooded) flooders.off();
            if (l.samples == 0) {
                std::fprintf(stderr, "no actions answered (%s)\n", flooded ? "flooded" : "quiet");
                return false;
            }
            std::printf("flood %s %d %.2f %.2f %zu %.1f %.1f %.1f\n", flooded ? "flooded" : "quiet", run, rt1, rt8,
                        l.samples, l.p50, l.p99, l.max);
            std::fflush(stdout);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const bool flood = argc > 1 && std::strcmp(argv[1], "--flood") == 0;
    const int first = flood ? 2 : 1;
    const int runs = argc > first ? std::atoi(argv[first]) : 0;
    const double seconds = argc > first + 1 ? std::atof(argv[first + 1]) : 0;
    const int flooders_count = flood && argc > 4 ? std::atoi(argv[4]) : 0;
    if (runs < 1 || seconds <= 0 || (flood && flooders_count < 1)) {
        std::fprintf(stderr, "usage: %s RUNS SECONDS\n       %s --flood RUNS SECONDS FLOODERS\n", argv[0], argv[0]);
        return 2;
    }
    // The peers are forked before the library starts its threads.
    bench::DaemonProcess daemon(16);
    if (!daemon.ok()) {
        std::fprintf(stderr, "cannot start the answering daemon on %s (is a daemon running?)\n", bench::kDaemonPath);
        return 1;
    }
    bench::Flooders flooders(flood ? flooders_count : 0, kFloodUser, bench::socket_path(bench::kAppName));
    if (flood) {
        if (!flooders.ok()) {
            std::printf("flood unavailable: cannot run processes as %s (root needed)\n", kFloodUser);
            return 0;
        }
        setenv("MIRQ_UPNPD_USER", kDaemonUser, 1);
    }
    if (UpnpapiInit(bench::kAppName) != UPNPAPI_OK ||
        UpnpapiAddDevice(bench::kDeviceId, "urn:schemas-upnp-org:device:Bench:1", nullptr, on_action, nullptr, 0, 0,
                         &device_) != UPNPAPI_OK) {
        std::fprintf(stderr, "cannot start the library against the answering daemon\n");
        UpnpapiDeinit();
        return 1;
    }
    long long warm_up = 0;
    stamped_run(daemon, Load::Threads8, seconds / 4, &warm_up);
    const bool ok = flood ? flood_rounds(daemon, flooders, runs, seconds) : latency_rounds(daemon, runs, seconds);
    UpnpapiRemoveDevice(device_);
    UpnpapiDeinit();
    return ok ? 0 : 1;
}
