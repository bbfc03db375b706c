// Stress: many application threads on many devices while the daemon sends
// actions and device-downs, removals race with actions, one identifier is
// registered from many threads at once, the library stops and starts with
// devices and URL support, callbacks outlive or end the library, and HTTP
// clients load the web server throughout. Each run is bounded in count and
// stops by itself; Soak repeats the mixed load for MIRQ_SOAK_SECONDS.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestBound = 4500ms;  // 300 polls of 10 ms, and room

// --- HTTP --------------------------------------------------------------------

// The port of the running web server, 0 when there is none.
uint16_t web_port() {
    char url[128];
    if (UpnpapiCreateFullURL("/", "127.0.0.1", 0, url, sizeof url) != UPNPAPI_OK) return 0;
    const char *colon = strrchr(url, ':');
    return colon ? static_cast<uint16_t>(std::atoi(colon + 1)) : 0;
}

// "GET path" over loopback: the status, and the body in *body.
int http_get(uint16_t port, const std::string &path, std::string *body) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    const size_t end = reply.find("\r\n\r\n");
    if (body) *body = end == std::string::npos ? "" : reply.substr(end + 4);
    return std::atoi(reply.c_str() + 9);
}

// HTTP clients that keep fetching a document while they run. A fetch that
// gets an answer must get the document; fetches while no server runs fail
// to connect, which counts as neither.
class HttpLoad {
public:
    HttpLoad(std::string path, std::string expected, int clients = 2)
        : path_(std::move(path)), expected_(std::move(expected)) {
        for (int i = 0; i < clients; ++i) threads_.emplace_back([this] { run(); });
    }
    ~HttpLoad() { stop(); }
    void stop() {
        stop_.store(true);
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    int served() const { return served_.load(); }
    int wrong() const { return wrong_.load(); }

private:
    void run() {
        while (!stop_.load()) {
            const uint16_t port = web_port();
            if (port == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            std::string body;
            const int status = http_get(port, path_, &body);
            if (status == 200 && body == expected_) {
                ++served_;
            } else if (status != 0 && status != 404) {
                // 404: published anew after a restart, not yet.
                ++wrong_;
            }
        }
    }
    std::string path_, expected_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0}, wrong_{0};
    std::vector<std::thread> threads_;
};

const std::string kDocument = "<?xml version=\"1.0\"?>\n<root>stress</root>\n";

int publish() {
    return UpnpapiSetDataForURL("/desc.xml", kDocument.data(), static_cast<uint32_t>(kDocument.size()), 0);
}

// --- the callbacks' side ---------------------------------------------------------

struct ActionLog {
    std::mutex mutex;
    std::map<std::string, int> downs;  // identifier -> DEVICEDOWN calls
    std::atomic<int> nested_unexpected{0};
};

// The context of one device. Every action carries its request number as
// argument "n" and the callback returns it, so an answer shows which call
// it came from. On devices that stay listed the callback makes a request of
// its own now and then; where removals race it would only wait out its
// time-out.
struct DeviceContext {
    ActionLog *log;
    std::string id;
    bool nested = false;
};

int32_t on_action(void *context, UpnpapiDevice *device, const char *, const char *, const char *, const char *name,
                  int count, ActionArg *args) {
    auto *c = static_cast<DeviceContext *>(context);
    if (name && std::string(name) == "DEVICEDOWN") {
        std::lock_guard lock(c->log->mutex);
        ++c->log->downs[c->id];
        return 0;
    }
    int32_t n = count > 0 && args && args->arg_value ? std::atoi(args->arg_value) : -1;
    if (c->nested && n % 5 == 0) {
        // Stopping the library under it: no registry, or no time left.
        int r = UpnpapiSetVar(device, "svc", "fromCallback", "1");
        if (r != UPNPAPI_OK && r != UPNPAPI_ERR_NOT_INIT && r != UPNPAPI_ERR_NOT_FOUND && r != UPNPAPI_ERR_TIMEOUT &&
            r != UPNPAPI_ERR_SEND)
            ++c->log->nested_unexpected;
    }
    return n;
}

// --- mixed load --------------------------------------------------------------------

struct LoadFigures {
    int threads = 0, operations = 0, actions = 0, downs = 0, churns = 0, http = 0;
};

// Application threads, each on devices of its own, some of which it removes
// and registers again; stable devices that stay, doomed ones the daemon
// takes down midway; the daemon's actions at all of them; URL traffic and
// HTTP clients throughout. What must hold:
// - every request on a listed device succeeds, and a read gets its value;
// - every action at a stable device is answered exactly once, with the
//   callback's result; one at any other device at most once, with the
//   result or the refusal 2;
// - every doomed device is announced down exactly once;
// - every fetch that reaches the server gets the document.
void mixed_load(TestDaemon &daemon, const char *app, int threads, int ops_per_thread, int actions, LoadFigures *f) {
    ActionLog log;
    constexpr int kStable = 4, kDoomed = 4, kPerThread = 3;
    std::vector<UpnpapiDevice *> stable(kStable);
    std::vector<DeviceContext> stable_contexts, doomed_contexts, churned_contexts;
    for (int i = 0; i < kStable; ++i) stable_contexts.push_back({&log, "stable" + std::to_string(i), true});
    for (int i = 0; i < kDoomed; ++i) doomed_contexts.push_back({&log, "doomed" + std::to_string(i)});
    for (int t = 0; t < threads; ++t)
        for (int d = 0; d < kPerThread; ++d)
            churned_contexts.push_back({&log, "t" + std::to_string(t) + "d" + std::to_string(d)});
    for (int i = 0; i < kStable; ++i) {
        DeviceContext &c = stable_contexts[i];
        ASSERT_EQ(UpnpapiAddDevice(c.id.c_str(), "reg", nullptr, on_action, &c, 0, 0, &stable[i]), UPNPAPI_OK);
    }
    for (DeviceContext &c : doomed_contexts) {
        UpnpapiDevice *d = nullptr;
        ASSERT_EQ(UpnpapiAddDevice(c.id.c_str(), "reg", nullptr, on_action, &c, 0, 0, &d), UPNPAPI_OK);
    }
    const int url_started = UpnpapiInitURLSupport(nullptr, nullptr, 0);
    ASSERT_TRUE(url_started == UPNPAPI_OK || url_started == UPNPAPI_ERR_FAILED) << url_started;  // already running
    ASSERT_EQ(publish(), UPNPAPI_OK);
    HttpLoad http("/desc.xml", kDocument);

    std::atomic<int> failures{0}, churns{0}, operations{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            DeviceContext *contexts = &churned_contexts[static_cast<size_t>(t * kPerThread)];
            std::vector<UpnpapiDevice *> own(kPerThread);
            for (int d = 0; d < kPerThread; ++d) {
                if (UpnpapiAddDevice(contexts[d].id.c_str(), "reg", nullptr, on_action, &contexts[d], 0, 0, &own[d]) !=
                    UPNPAPI_OK)
                    ++failures;
            }
            for (int i = 0; i < ops_per_thread; ++i) {
                const int d = static_cast<int>(random() % kPerThread);
                UpnpapiDevice *device = random() % 2 ? own[d] : stable[random() % kStable];
                const std::string value = std::to_string(t) + "." + std::to_string(i);
                char got[32] = "";
                const auto start = Clock::now();
                int r = UPNPAPI_OK;
                switch (random() % 5) {
                case 0: r = UpnpapiSetVar(device, "svc", "v", value.c_str()); break;
                case 1:
                    daemon.set_var("svc", "r" + value, value);
                    r = UpnpapiGetVar(device, "svc", ("r" + value).c_str(), got, sizeof got);
                    if (r == UPNPAPI_OK && value != got) ++failures;
                    break;
                case 2: r = UpnpapiSetInfo(device, value.c_str()); break;
                case 3: {
                    // Publish and read back a document of this thread's.
                    const std::string url = "/t" + std::to_string(t) + ".txt";
                    r = UpnpapiSetDataForURL(url.c_str(), value.data(), static_cast<uint32_t>(value.size()), 0);
                    uint32_t length = 0;
                    if (r == UPNPAPI_OK) r = UpnpapiGetDataFromURL(url.c_str(), got, sizeof got - 1, &length);
                    if (r == UPNPAPI_OK && std::string(got, length) != value) ++failures;
                    break;
                }
                default:
                    // Removal races with the actions in flight for the device.
                    if (UpnpapiRemoveDevice(own[d]) != UPNPAPI_OK) ++failures;
                    r = UpnpapiAddDevice(contexts[d].id.c_str(), "reg", nullptr, on_action, &contexts[d], 0, 0,
                                         &own[d]);
                    ++churns;
                    break;
                }
                if (r != UPNPAPI_OK || Clock::now() - start > kRequestBound) ++failures;
                ++operations;
            }
            for (UpnpapiDevice *device : own)
                if (UpnpapiRemoveDevice(device) != UPNPAPI_OK) ++failures;
        });
    }

    // The daemon's side: actions at every kind of device, and the doomed
    // devices taken down halfway.
    std::vector<std::string> targets;
    for (const auto *group : {&stable_contexts, &doomed_contexts, &churned_contexts})
        for (const DeviceContext &c : *group) targets.push_back(c.id);
    std::map<int, std::string> sent;  // request number -> identifier
    const int base = static_cast<int>(daemon.next_reqno()) * 1000;
    std::mt19937 random(7);
    for (int i = 0; i < actions; ++i) {
        const int reqno = base + i;
        const std::string &id = targets[random() % targets.size()];
        sent[reqno] = id;
        EXPECT_EQ(daemon.send_action(app, id, std::to_string(reqno), "Act", {{"n", std::to_string(reqno)}}), 0);
        if (i == actions / 2) {
            for (const DeviceContext &c : doomed_contexts) EXPECT_EQ(daemon.send_devdown(app, c.id), 0);
        }
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    for (auto &w : workers) w.join();

    // Every stable device's action is answered; then nothing more comes.
    int stable_actions = 0;
    for (const auto &[reqno, id] : sent) stable_actions += id.rfind("stable", 0) == 0;
    EXPECT_TRUE(daemon.wait_for_n(
        [base](const Datagram &d) {
            return d.keyword == "ACTION_RESP" && d.field(1).rfind("stable", 0) == 0 &&
                   std::atoi(d.field(2).c_str()) >= base;
        },
        static_cast<size_t>(stable_actions), 20s));
    {
        std::lock_guard lock(log.mutex);
        for (const DeviceContext &c : doomed_contexts) EXPECT_EQ(log.downs[c.id], 1) << c.id;
        for (const DeviceContext &c : stable_contexts) EXPECT_EQ(log.downs.count(c.id), 0u) << c.id;
    }
    std::this_thread::sleep_for(100ms);
    std::map<int, std::vector<std::string>> answers;
    for (const Datagram &d : daemon.received()) {
        if (d.keyword != "ACTION_RESP" || d.field(1) == "0") continue;
        const int reqno = std::atoi(d.field(2).c_str());
        if (sent.count(reqno)) answers[reqno].push_back(d.field(1) + ":" + d.field(3));
    }
    for (const auto &[reqno, id] : sent) {
        const auto &got = answers[reqno];
        const std::string result = id + ":" + std::to_string(reqno), refused = id + ":2";
        if (id.rfind("stable", 0) == 0) {
            EXPECT_EQ(got, std::vector<std::string>{result}) << "action " << reqno << " at " << id;
        } else {
            EXPECT_LE(got.size(), 1u) << "action " << reqno << " answered twice";
            if (got.size() == 1) {
                EXPECT_TRUE(got[0] == result || got[0] == refused) << got[0];
            }
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(log.nested_unexpected.load(), 0);
    http.stop();
    EXPECT_EQ(http.wrong(), 0);
    EXPECT_GT(http.served(), 0) << "the web server served during the load";
    for (UpnpapiDevice *device : stable) EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    if (f) {
        f->threads += threads;
        f->operations += operations.load();
        f->actions += actions;
        f->downs += kDoomed;
        f->churns += churns.load();
        f->http += http.served();
    }
}

class Stress : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        daemon().set_device_strings({"127.0.0.1:0", "", "", "", "", ""});
    }
};

TEST_F(Stress, ManyThreadsOnManyDevicesWithActionsDownsRemovalsAndHttp) {
    LoadFigures f;
    mixed_load(daemon(), kApp, 12, 100, 2000, &f);
    std::printf("mixed load: %d threads x %d operations, %d actions, %d device-downs, %d removals, %d HTTP fetches\n",
                f.threads, f.operations / (f.threads ? f.threads : 1), f.actions, f.downs, f.churns, f.http);
}

// Twelve threads register one identifier at once, twenty times over: one
// wins each round, the others are refused, and the daemon hears of exactly
// one registration per round. Meanwhile the daemon acts on that identifier.
TEST_F(Stress, ConcurrentRegistrationsOfOneIdentifierHaveOneWinnerEveryRound) {
    constexpr int kThreads = 12, kRounds = 20;
    ActionLog log;
    DeviceContext context{&log, "same"};
    std::barrier start(kThreads + 1), end(kThreads + 1);
    std::vector<std::atomic<UpnpapiDevice *>> winners(kRounds);
    std::vector<std::atomic<int>> wins(kRounds), refusals(kRounds), others(kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                UpnpapiDevice *device = nullptr;
                int r = UpnpapiAddDevice("same", "reg", nullptr, on_action, &context, 0, 0, &device);
                if (r == UPNPAPI_OK) {
                    ++wins[round];
                    winners[round].store(device);
                } else {
                    ++(r == UPNPAPI_ERR_FAILED ? refusals : others)[round];
                }
                end.arrive_and_wait();
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        daemon().clear();
        start.arrive_and_wait();
        daemon().send_action(kApp, "same", std::to_string(round), "Act", {{"n", "1"}});
        end.arrive_and_wait();
        EXPECT_EQ(wins[round].load(), 1) << "round " << round;
        EXPECT_EQ(refusals[round].load(), kThreads - 1);
        EXPECT_EQ(others[round].load(), 0);
        EXPECT_EQ(daemon().count("ADDDEV"), 1u);
        EXPECT_EQ(UpnpapiRemoveDevice(winners[round].load()), UPNPAPI_OK);
    }
    for (auto &t : threads) t.join();
    std::printf("one identifier: %d threads x %d rounds\n", kThreads, kRounds);
}

// Stop and start eight times with devices, URL support and traffic going on:
// threads keep requesting and fetching across the stops, a callback is
// inside the library when it stops. Requests end with a result of the
// state they met, the web server comes back each time, and the devices
// outlive every stop.
TEST_F(Stress, StopAndStartWithDevicesUrlSupportAndTrafficGoingOn) {
    constexpr int kCycles = 8;
    ActionLog log;
    DeviceContext first_context{&log, "first", true}, second_context{&log, "second", true};
    UpnpapiDevice *first = nullptr, *second = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("first", "reg", nullptr, on_action, &first_context, 0, 0, &first), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiAddDevice("second", "reg", nullptr, on_action, &second_context, 0, 0, &second), UPNPAPI_OK);
    HttpLoad http("/desc.xml", kDocument);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, requests{0};
    std::mutex first_unexpected_lock;
    std::string first_unexpected;
    // Says which call met what, so that a rare failure can be told apart.
    auto note_unexpected = [&](const std::string &call, int result, Clock::time_point start) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::lock_guard<std::mutex> hold(first_unexpected_lock);
        if (unexpected++ == 0)
            first_unexpected = call + " gave " + std::to_string(result) + " after " + std::to_string(ms) + " ms";
    };
    const std::set<int> allowed = {UPNPAPI_OK,         UPNPAPI_ERR_NOT_INIT, UPNPAPI_ERR_NOT_FOUND,
                                   UPNPAPI_ERR_FAILED, UPNPAPI_ERR_SEND,     UPNPAPI_ERR_TIMEOUT};
    std::vector<std::thread> threads;
    for (UpnpapiDevice *device : {first, second}) {
        threads.emplace_back([&, device] {
            while (!stop.load()) {
                char value[16];
                const auto start = Clock::now();
                int r = UpnpapiGetVar(device, "svc", "v", value, sizeof value);
                if (!allowed.count(r) || Clock::now() - start > kRequestBound) note_unexpected("GetVar", r, start);
                ++requests;
                if (r == UPNPAPI_ERR_NOT_INIT) std::this_thread::sleep_for(1ms);
            }
        });
    }
    // URL calls and full URLs while the server stops under them.
    threads.emplace_back([&] {
        while (!stop.load()) {
            char buffer[64];
            uint32_t length = 0;
            const auto start = Clock::now();
            int set = publish();
            int get = UpnpapiGetDataFromURL("/desc.xml", buffer, sizeof buffer, &length);
            int full = UpnpapiCreateFullURL("/x", "127.0.0.1", 0, buffer, sizeof buffer);
            // A server started between the publish and the read has not got
            // the document: the read is refused by the web server (2).
            const bool get_allowed = get == UPNPAPI_OK || get == UPNPAPI_ERR_FAILED || get == UPNPAPI_ERR_RESOURCE;
            if ((set != UPNPAPI_OK && set != UPNPAPI_ERR_FAILED) || !get_allowed ||
                (full != UPNPAPI_OK && full != UPNPAPI_ERR_FAILED) || Clock::now() - start > kRequestBound)
                note_unexpected("set/get/full URL " + std::to_string(set) + "/" + std::to_string(get), full, start);
            ++requests;
            if (set == UPNPAPI_ERR_FAILED) std::this_thread::sleep_for(1ms);
        }
    });
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        EXPECT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
        EXPECT_EQ(publish(), UPNPAPI_OK);
        for (int i = 0; i < 20; ++i)
            daemon().send_action(kApp, i % 2 ? "first" : "second", std::to_string(cycle * 100 + i), "Act",
                                 {{"n", std::to_string(i)}});
        std::string body;
        EXPECT_EQ(http_get(web_port(), "/desc.xml", &body), 200);
        EXPECT_EQ(body, kDocument);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
        EXPECT_EQ(web_port(), 0) << "URL support ended with the library";
        ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    }
    stop.store(true);
    for (auto &t : threads) t.join();
    http.stop();
    EXPECT_EQ(unexpected.load(), 0) << first_unexpected;
    EXPECT_EQ(log.nested_unexpected.load(), 0);
    EXPECT_EQ(http.wrong(), 0);
    EXPECT_EQ(UpnpapiRemoveDevice(first), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(second), UPNPAPI_OK);
    std::printf("stop and start: %d cycles, %d requests, %d HTTP fetches\n", kCycles, requests.load(), http.served());
}

// A callback that holds the dispatcher longer than the stop waits, three
// times: the stop goes on after its wait, the callback then finds the
// library stopped (its calls refuse, none hangs), its answer is never sent,
// and the next start serves the device again. Then a callback that stops
// the library itself while URL support runs and other threads request.
TEST_F(Stress, CallbacksThatOutliveTheStopOrStopTheLibrary) {
    struct Blocker {
        std::promise<void> inside, open;
        std::atomic<int> after_set{-1}, after_url{-1}, after_info{-1};
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Blocker blocker;
        CallbackRecorder recorder;
        recorder.on_action = [&](const ActionCall &call) {
            if (call.action != "Block") return 0;
            blocker.inside.set_value();
            blocker.open.get_future().wait();
            blocker.after_set.store(UpnpapiSetVar(call.device, "svc", "v", "1"));
            blocker.after_url.store(publish());
            blocker.after_info.store(UpnpapiSetInfo(call.device, "late"));
            return 9;
        };
        UpnpapiDevice *device = nullptr;
        ASSERT_EQ(UpnpapiAddDevice("blocked", "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device),
                  UPNPAPI_OK);
        ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
        ASSERT_EQ(daemon().send_action(kApp, "blocked", "1", "Block"), 0);
        blocker.inside.get_future().wait();
        const auto start = Clock::now();
        EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
        EXPECT_LT(Clock::now() - start, 5s);
        blocker.open.set_value();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(blocker.after_set.load(), UPNPAPI_ERR_NOT_INIT);
        EXPECT_EQ(blocker.after_url.load(), UPNPAPI_ERR_FAILED);
        EXPECT_EQ(blocker.after_info.load(), UPNPAPI_ERR_NOT_INIT);
        EXPECT_EQ(daemon().count_if([](const Datagram &d) { return d.text == "ACTION_RESP:blocked:1:9"; }), 0u)
            << "no answer leaves through a closed socket";
        ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
        EXPECT_EQ(UpnpapiSetVar(device, "svc", "v", "2"), UPNPAPI_OK);
        EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    }

    CallbackRecorder recorder;
    std::promise<int> stopped;
    recorder.on_action = [&](const ActionCall &) {
        stopped.set_value(UpnpapiDeinit());
        return 0;
    };
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("stopper", "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device),
              UPNPAPI_OK);
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    HttpLoad http("/desc.xml", kDocument);
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        while (!stop.load()) {
            if (UpnpapiSetVar(device, "svc", "v", "1") == UPNPAPI_ERR_NOT_INIT) std::this_thread::sleep_for(1ms);
            publish();
        }
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(daemon().send_action(kApp, "stopper", "5", "Stop"), 0);
    auto result = stopped.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), UPNPAPI_OK);
    stop.store(true);
    requester.join();
    http.stop();
    EXPECT_EQ(http.wrong(), 0);
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

// URL support comes and goes with its only device, a hundred times, while the
// daemon keeps sending credentials for it, another thread publishes, reads
// and builds full URLs, and HTTP clients fetch. Every call ends within its
// bound with a result of the state it met; nothing leaks (the fixture).
TEST_F(Stress, UrlSupportComesAndGoesWithItsDeviceUnderCredentialsAndRequests) {
    constexpr int kCycles = 100;
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, calls{0}, credentials{0};
    HttpLoad http("/desc.xml", kDocument);
    std::thread requester([&] {
        while (!stop.load()) {
            char buffer[64];
            uint32_t length = 0;
            const auto start = Clock::now();
            const int results[] = {publish(), UpnpapiGetDataFromURL("/desc.xml", buffer, sizeof buffer, &length),
                                   UpnpapiCreateFullURL("/x", "127.0.0.1", 0, buffer, sizeof buffer)};
            for (int r : results)
                if (r != UPNPAPI_OK && r != UPNPAPI_ERR_FAILED && r != UPNPAPI_ERR_RESOURCE) ++unexpected;
            if (Clock::now() - start > kRequestBound) ++unexpected;
            ++calls;
            if (results[0] != UPNPAPI_OK) std::this_thread::sleep_for(200us);
        }
    });
    std::thread sender([&] {
        for (int n = 0; !stop.load(); ++n) {
            daemon().send_setauth(kApp, "web", std::to_string(n), n % 2 ? "user" : "", "pw");
            ++credentials;
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        UpnpapiDevice *device = nullptr;
        ASSERT_EQ(UpnpapiAddDevice("web", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
        const auto start = Clock::now();
        const int started = UpnpapiInitURLSupport(nullptr, nullptr, cycle % 4);
        EXPECT_TRUE(started == UPNPAPI_OK || started == UPNPAPI_ERR_FAILED) << started;
        EXPECT_LT(Clock::now() - start, kRequestBound);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (cycle % 5)));
        EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);  // the last device: URL support stops
    }
    stop.store(true);
    requester.join();
    sender.join();
    http.stop();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(calls.load(), 0);
    std::printf("URL support: %d starts and stops, %d URL calls, %d credential messages, %d HTTP fetches\n", kCycles,
                calls.load(), credentials.load(), http.served());
}

// The first device-down announcement of a device that uses `recorder`
// holds the dispatcher inside the callback until `open` is set; `downs`
// counts every announcement.
struct HeldDeviceDown {
    HeldDeviceDown() {
        recorder.on_action = [this](const ActionCall &call) {
            if (call.action == "DEVICEDOWN" && downs.fetch_add(1) == 0) {
                inside.set_value();
                open.get_future().wait();
            }
            return 0;
        };
    }
    std::promise<void> inside, open;
    std::atomic<int> downs{0};
    CallbackRecorder recorder;
};

// A device-down whose announcement is still running when the library stops
// and starts again: the new run must not announce it a second time (the
// application may already have let go of the device), and once the first
// announcement returns the device is gone.
TEST_F(Stress, ADeviceDownHeldOverAStopAndStartIsAnnouncedOnce) {
    HeldDeviceDown held;
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, CallbackRecorder::action, &held.recorder, 0, 0, &device),
              UPNPAPI_OK);
    ASSERT_EQ(daemon().send_devdown(kApp, "dev"), 0);
    held.inside.get_future().wait();
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    ASSERT_EQ(daemon().send_devdown(kApp, "dev"), 0);  // the daemon says it again
    std::this_thread::sleep_for(1500ms);               // the new dispatcher has had its passes
    EXPECT_EQ(held.downs.load(), 1) << "announced again while the first announcement runs";
    held.open.set_value();
    for (int i = 0; i < 100 && UpnpapiSetInfocbFunc(device, nullptr) == UPNPAPI_OK; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(UpnpapiSetInfocbFunc(device, nullptr), UPNPAPI_ERR_NOT_FOUND) << "the device is gone";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held.downs.load(), 1);
}

// The same announcement still running when the library stops, but ending
// before it starts again: the device could not be destroyed then (there was
// no registry), so the next run destroys it, without a second announcement,
// and its identifier can be registered anew.
TEST_F(Stress, ADeviceDownThatEndsWhileStoppedIsDestroyedByTheNextRun) {
    HeldDeviceDown held;
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, CallbackRecorder::action, &held.recorder, 0, 0, &device),
              UPNPAPI_OK);
    ASSERT_EQ(daemon().send_devdown(kApp, "dev"), 0);
    held.inside.get_future().wait();
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    held.open.set_value();
    std::this_thread::sleep_for(300ms);  // the announcement has returned into a stopped library
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    for (int i = 0; i < 300 && UpnpapiSetInfocbFunc(device, nullptr) == UPNPAPI_OK; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(UpnpapiSetInfocbFunc(device, nullptr), UPNPAPI_ERR_NOT_FOUND) << "the device is gone";
    EXPECT_EQ(held.downs.load(), 1) << "announced once";
    UpnpapiDevice *again = nullptr;
    EXPECT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 0, 0, &again), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(again), UPNPAPI_OK);
}

// Eight threads register, use and remove their devices while the library
// stops and starts under them, again and again. A request, registration or
// removal that a stop cuts short may fail, but must leave nothing behind:
// no pending entry on a device, no record that keeps its identifier taken.
TEST_F(Stress, StopsAndStartsUnderRegistrationsAndRequestsLeaveNothingBehind) {
    constexpr int kThreads = 8;
    constexpr int kCycles = 60;
    const long blocks = slab_live_blocks();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, id = "dev" + std::to_string(t)] {
            while (!stop.load()) {
                UpnpapiDevice *device = nullptr;
                if (UpnpapiAddDevice(id.c_str(), "reg", nullptr, nullptr, nullptr, 0, 0, &device) != UPNPAPI_OK) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                char value[16];
                UpnpapiSetVar(device, "svc", "v", "1");
                UpnpapiGetVar(device, "svc", "v", value, sizeof value);
                // A stopped library keeps the device; it is removed once running again.
                while (UpnpapiRemoveDevice(device) == UPNPAPI_ERR_NOT_INIT) std::this_thread::sleep_for(1ms);
                ++rounds;
            }
        });
    }
    std::mt19937 random(7);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        ASSERT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
        // Requests and registrations end while stopped as well as while running.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
        ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    }
    stop.store(true);
    for (auto &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::string id = "dev" + std::to_string(t);
        UpnpapiDevice *device = nullptr;
        ASSERT_EQ(UpnpapiAddDevice(id.c_str(), "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK)
            << id << " is still taken";
        EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    }
    EXPECT_EQ(settled(slab_live_blocks, blocks), blocks) << "allocator blocks left behind";
    std::printf("stops and starts: %d cycles, %d registrations used and removed\n", kCycles, rounds.load());
}

// The mixed load again and again, outside the default run: set
// MIRQ_SOAK_SECONDS to the time it is to take.
TEST_F(Stress, Soak) {
    const char *seconds = std::getenv("MIRQ_SOAK_SECONDS");
    if (!seconds || std::atoi(seconds) <= 0) GTEST_SKIP() << "set MIRQ_SOAK_SECONDS to soak";
    const auto until = Clock::now() + std::chrono::seconds(std::atoi(seconds));
    LoadFigures f;
    int rounds = 0;
    while (Clock::now() < until && !HasFailure()) {
        const long blocks = slab_live_blocks();
        mixed_load(daemon(), kApp, 8, 40, 600, &f);
        daemon().clear();
        // Between rounds nothing may pile up.
        for (int i = 0; i < 100 && slab_live_blocks() != blocks; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(slab_live_blocks(), blocks) << "round " << rounds;
        ++rounds;
    }
    std::printf("soak: %d rounds, %d operations, %d actions, %d HTTP fetches\n", rounds, f.operations, f.actions,
                f.http);
}

}  // namespace
