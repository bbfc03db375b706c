// Faults of the daemon and of memory, injected with the test daemon and the
// allocator's failure hook: no daemon, a daemon that restarts, answers late,
// twice, out of order or mixed with garbage, a daemon that stops reading,
// and an allocation that fails at each step of a whole scenario. Every call
// must end within the bound of a request with the result it is due.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request waits at most 300 polls of 10 ms; anything past this bound is
// a hang, not a slow answer.
constexpr auto kRequestBound = 4500ms;

template <typename F>
int timed(F call, std::chrono::milliseconds *took) {
    const auto start = Clock::now();
    int result = call();
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

// A socket file whose owner has gone: sends to it are refused.
void leave_stale_daemon_file() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string(kDaemonPath).copy(address.sun_path, sizeof address.sun_path - 1);
    unlink(kDaemonPath);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);
}

struct Operation {
    const char *name;
    std::function<int(UpnpapiDevice *)> call;
};

const std::vector<Operation> &device_operations() {
    static const std::vector<Operation> operations = {
        {"SetVar", [](UpnpapiDevice *d) { return UpnpapiSetVar(d, "svc", "var", "1"); }},
        {"GetVar",
         [](UpnpapiDevice *d) {
             char value[16];
             return UpnpapiGetVar(d, "svc", "var", value, sizeof value);
         }},
        {"SetInfo", [](UpnpapiDevice *d) { return UpnpapiSetInfo(d, "info"); }},
        {"SwitchActionSecure", [](UpnpapiDevice *d) { return UpnpapiSwitchActionSecure(d, "svc", "Act", 1); }},
        {"SwitchGenaEventSecure", [](UpnpapiDevice *d) { return UpnpapiSwitchGenaEventSecure(d, "Var", 0); }},
        {"SetSecureParam", [](UpnpapiDevice *d) { return UpnpapiSetSecureParam(d, "user", "pw"); }},
    };
    return operations;
}

// --- no daemon ----------------------------------------------------------------

class NoDaemon : public ::testing::TestWithParam<bool> {};

// Without a daemon (no file, or a file nobody reads) every request fails
// with a send error at once instead of waiting out its three seconds, and a
// registration does not retry what it could not send.
TEST_P(NoDaemon, EveryRequestFailsAtOnceWithASendError) {
    LeakCheck leaks;
    UpnpapiDevice *device = nullptr;
    {
        TestDaemon daemon;
        ASSERT_EQ(UpnpapiInit("faults"), UPNPAPI_OK);
        ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
    }  // the daemon goes away; its file with it
    if (GetParam()) leave_stale_daemon_file();

    std::chrono::milliseconds took{};
    for (const Operation &op : device_operations()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(timed([&] { return op.call(device); }, &took), UPNPAPI_ERR_SEND);
        EXPECT_LT(took, 1s);
    }
    UpnpapiDevice *other = nullptr;
    EXPECT_EQ(timed([&] { return UpnpapiAddDevice("other", "reg", nullptr, nullptr, nullptr, 5, 200, &other); }, &took),
              UPNPAPI_ERR_SEND);
    EXPECT_LT(took, 1s) << "a failed send is not retried";
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(timed([&] { return UpnpapiRemoveDevice(device); }, &took), UPNPAPI_ERR_SEND);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(UpnpapiSetInfocbFunc(device, nullptr), UPNPAPI_ERR_NOT_FOUND) << "removed all the same";
    UpnpapiDeinit();
    unlink(kDaemonPath);
    leaks.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(MissingOrStale, NoDaemon, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "StaleFile" : "NoFile"; });

// --- a daemon that restarts ---------------------------------------------------------

// Four threads keep requesting while the daemon goes away and comes back
// three times. Each call ends within its bound with success, a send error
// (no daemon) or a time-out (the old daemon took it and died); once the
// daemon is back every device works, and its messages reach the callbacks.
TEST(DaemonRestart, RequestsRecoverAfterEachRestart) {
    LeakCheck leaks;
    auto daemon = std::make_unique<TestDaemon>();
    ASSERT_EQ(UpnpapiInit("faults"), UPNPAPI_OK);
    CallbackRecorder recorder;
    std::vector<UpnpapiDevice *> devices(4);
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string id = "dev" + std::to_string(i);
        ASSERT_EQ(UpnpapiAddDevice(id.c_str(), "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &devices[i]),
                  UPNPAPI_OK);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, over_bound{0}, calls{0};
    std::vector<std::thread> threads;
    for (UpnpapiDevice *device : devices) {
        threads.emplace_back([&, device] {
            while (!stop.load()) {
                std::chrono::milliseconds took{};
                int r = timed([&] { return UpnpapiSetVar(device, "svc", "var", "1"); }, &took);
                ++calls;
                if (r != UPNPAPI_OK && r != UPNPAPI_ERR_SEND && r != UPNPAPI_ERR_TIMEOUT) ++unexpected;
                if (took > kRequestBound) ++over_bound;
                if (r == UPNPAPI_ERR_SEND) std::this_thread::sleep_for(5ms);
            }
        });
    }
    for (int restart = 0; restart < 3; ++restart) {
        std::this_thread::sleep_for(150ms);
        daemon.reset();
        std::this_thread::sleep_for(100ms);
        daemon = std::make_unique<TestDaemon>();
        for (UpnpapiDevice *device : devices) EXPECT_EQ(UpnpapiSetVar(device, "svc", "after", "1"), UPNPAPI_OK);
    }
    stop.store(true);
    for (auto &t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(over_bound.load(), 0);
    EXPECT_GT(calls.load(), 0);

    ASSERT_EQ(daemon->send_action("faults", "dev2", "77", "AfterRestarts"), 0);
    auto answer = daemon->wait_for_keyword("ACTION_RESP");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->front().text, "ACTION_RESP:dev2:77:0");
    for (UpnpapiDevice *device : devices) EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    UpnpapiDeinit();
    daemon.reset();
    leaks.expect_clean();
}

// --- answers that come wrong ------------------------------------------------------

class Answers : public LibraryTest {};

// Datagrams from the daemon that answer no waiting request: replies with
// another number, for another device, cut short or mangled, and messages
// for devices that do not exist. %S is the request's own number.
const std::vector<std::string> &garbage() {
    static const std::vector<std::string> texts = {
        "GETVAR_RESP:dev:%N:0:svc:var:wrong-number",
        "GETVAR_RESP:nobody:%S:0:svc:var:wrong-device",
        "GETVAR_RESP:DEV:%S:0:svc:var:wrong-case",
        "GETVAR_RESPX:dev:%S:0:svc:var:no-keyword",
        "GETVAR:dev:%S:0:svc:var:a-request",
        "GETVAR_RESP:dev",
        "GETVAR_RESP:",
        "",
        "\\",
        ":::::::::::::::::::::::",
        "ACTION:nobody:901:a:b:c:d:Act:n:v",
        "SETINFOP:nobody:902:text",
        "DEVDOWN:nobody",
        "DEVDOWN:",
        "ADDDEV_RESP:nobody:%S:0:x:y:z",
    };
    return texts;
}

std::string fill(std::string text, uint32_t seq) {
    for (auto [key, value] : {std::pair<std::string, uint32_t>{"%S", seq}, {"%N", seq + 1000}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 2, std::to_string(value));
    return text;
}

// Eight threads read eight variables at once. The daemon holds the
// answers, sends every kind of garbage for each request, then releases the
// answers newest first and each twice. Every thread still gets its own
// value, and the unknown devices' messages are refused with code 2.
TEST_F(Answers, LateTwiceOutOfOrderAndAmidGarbageEachRequestGetsItsOwn) {
    UpnpapiDevice *device = add_device("dev");
    ASSERT_NE(device, nullptr);
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) daemon().set_var("svc", "var" + std::to_string(i), "value" + std::to_string(i));
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword != "GETVAR") return std::nullopt;
        return Answer().twice().held();
    });
    std::vector<std::future<std::pair<int, std::string>>> results;
    for (int i = 0; i < kThreads; ++i) {
        results.push_back(std::async(std::launch::async, [device, i] {
            char value[32] = "";
            const std::string var = "var" + std::to_string(i);
            int r = UpnpapiGetVar(device, "svc", var.c_str(), value, sizeof value);
            return std::make_pair(r, std::string(value));
        }));
    }
    auto held = daemon().wait_for_held(kThreads);
    ASSERT_TRUE(held);
    for (const Datagram &d : daemon().received()) {
        if (d.keyword != "GETVAR") continue;
        const uint32_t seq = static_cast<uint32_t>(std::stoul(d.field(2)));
        for (const std::string &text : garbage()) EXPECT_EQ(daemon().send(kApp, fill(text, seq)), 0);
        EXPECT_EQ(daemon().send_raw(kApp, Bytes{0x80}), 0);
        EXPECT_EQ(daemon().send_raw(kApp, Bytes(8192, 'G')), 0);
    }
    for (auto it = held->rbegin(); it != held->rend(); ++it) EXPECT_TRUE(daemon().release(it->id));
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        auto [result, value] = results[i].get();
        EXPECT_EQ(result, UPNPAPI_OK);
        EXPECT_EQ(value, "value" + std::to_string(i));
    }
    auto refusals = daemon().wait_for_n(
        [](const Datagram &d) { return d.text == "ACTION_RESP:nobody:901:2" || d.text == "SETINFO_RESP:nobody:902:2"; },
        2 * kThreads);
    EXPECT_TRUE(refusals) << "each unknown device's message is refused once per round";
    daemon().set_handler(nullptr);
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "var0", "x"), UPNPAPI_OK) << "nothing is left confused";
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

// An answer that comes after the wait is over changes nothing, and the
// next request on the device is answered on its own.
TEST_F(Answers, AReplyAfterTheWaitIsDroppedAndTheNextRequestIsServed) {
    UpnpapiDevice *device = add_device("dev");
    daemon().set_var("svc", "var", "fresh");
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "GETVAR" && d.field(4) == "slow")
            return Answer().fields({"svc", "slow", "stale"}).after(3400ms);
        return std::nullopt;
    });
    char value[16] = "";
    EXPECT_EQ(UpnpapiGetVar(device, "svc", "slow", value, sizeof value), UPNPAPI_ERR_TIMEOUT);
    EXPECT_STREQ(value, "");
    ASSERT_TRUE(daemon().wait_for_sent(2, 2s)) << "the late reply went out";
    EXPECT_EQ(UpnpapiGetVar(device, "svc", "var", value, sizeof value), UPNPAPI_OK);
    EXPECT_STREQ(value, "fresh");
    daemon().set_handler(nullptr);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

// --- a daemon that stops reading ---------------------------------------------------

// A daemon busy for a second: every request made meanwhile gets through once
// it reads again, since a send may take as long as the request's own wait.
TEST_F(Answers, ADaemonThatPausesReadingForASecondFailsNoRequest) {
    UpnpapiDevice *device = add_device("dev");
    daemon().pause_reading();
    const auto start = Clock::now();
    std::vector<std::future<int>> calls;
    for (int t = 0; t < 20; ++t)
        calls.push_back(std::async(std::launch::async, [device, t] {
            return UpnpapiSetVar(device, "svc", ("var" + std::to_string(t)).c_str(), "1");
        }));
    std::this_thread::sleep_for(1s);
    daemon().resume_reading();
    for (auto &call : calls) EXPECT_EQ(call.get(), UPNPAPI_OK);
    EXPECT_LT(Clock::now() - start, kRequestBound);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

// The daemon's queue stays full: requests from four threads end within their
// bound (a time-out for those that got in, a send error after that), the
// receiver's refusals and the dispatcher's answers each wait at most as long
// as a request, and the library stops and starts again meanwhile. Once the
// daemon reads again everything works.
TEST_F(Answers, ADaemonThatStopsReadingBlocksNoThreadPastItsBound) {
    CallbackRecorder recorder;
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device), UPNPAPI_OK);
    daemon().pause_reading();

    std::atomic<int> sends{0}, timeouts{0}, other{0}, over_bound{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                std::chrono::milliseconds took{};
                int r = timed([&] { return UpnpapiSetVar(device, "svc", "var", "1"); }, &took);
                (r == UPNPAPI_ERR_SEND ? sends : r == UPNPAPI_ERR_TIMEOUT ? timeouts : other)++;
                if (took > kRequestBound) ++over_bound;
            }
        });
    }
    // Messages whose answers cannot leave either: refusals and callbacks.
    for (int i = 0; i < 2; ++i) {
        daemon().send_action(kApp, "nobody", std::to_string(100 + i), "Refused");
        daemon().send_action(kApp, "dev", std::to_string(200 + i), "Served");
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(over_bound.load(), 0);
    EXPECT_GT(sends.load(), 0) << "the full queue was reported as a send error";
    // Two refusals and two answers of at most 3 s each stand before them.
    EXPECT_TRUE(recorder.wait_actions(2, 20s)) << "the dispatcher was held past its answers' bound";

    const auto start = Clock::now();
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    daemon().resume_reading();
    // What queued up is read now; then the daemon answers again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "var", "2"), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

// --- memory running out -----------------------------------------------------------

// Whether the failure set up to come after `skip` allocations has come:
// if not, one of the next `skip` + 1 allocations here meets it.
bool injected_failure_consumed(long skip) {
    for (long i = 0; i <= skip; ++i) {
        void *probe = slab_dcalloc(1, 1, "fault_injection_test", __LINE__);
        if (!probe) return false;
        slab_cbcontext_free(probe, "fault_injection_test", __LINE__);
    }
    return true;
}

// The handler's rule in the allocation test: every request is answered twice.
bool answered_twice(const Datagram &d) { return !d.keyword.empty() && d.keyword.find("_RESP") == std::string::npos; }

// Whether the receiver of `app` has read everything the daemon sent in a
// round: the daemon has sent both copies of every answer and its own
// `own_sends`, and the receiver has refused a message sent after them all
// (it reads them in order, and sends the refusal once that message's
// blocks are freed).
bool receiver_has_read_everything(TestDaemon &daemon, const char *app, size_t own_sends) {
    if (!daemon.wait_for_sent(2 * daemon.count_if(answered_twice) + own_sends)) return false;
    const std::string reqno = std::to_string(daemon.next_reqno());
    if (daemon.send_setinfop(app, "nobody", reqno, "sync") != 0) return false;
    const std::string refusal = "SETINFO_RESP:nobody:" + reqno + ":2";
    return daemon.wait_for([&](const Datagram &d) { return d.text == refusal; }).has_value();
}

// One allocation fails, the first one, then the second, and so on, until
// the whole scenario runs without reaching the failure: registration,
// variables, an action with arguments, an info, removal. The daemon answers
// every request twice, so a reply lost to the failure is made good by its
// copy instead of costing a time-out. Whatever fails reports a result of its
// operation or is answered as the protocol says; nothing crashes, hangs or
// leaks, and afterwards everything works again.
TEST_F(Answers, AnAllocationFailingAtAnyStepGivesAResultAndLeaksNothing) {
    CallbackRecorder recorder;
    recorder.on_action = [](const ActionCall &call) { return call.arg_count; };
    recorder.on_info = [](const InfoCall &) { return 5; };
    daemon().set_device_strings({"s1", "s2", "s3", "s4", "s5", "s6"});
    daemon().set_var("svc", "var", "value");
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (answered_twice(d)) return Answer().twice();
        return std::nullopt;
    });
    // Results of the operations themselves (a refused pending entry or
    // record is a failure) and the texts the daemon may get back: the
    // callback's result with all, one or no argument, and a refusal when the
    // event could not be queued. A message whose fields could not be split
    // is not answered: nothing could be read to echo.
    const std::set<int> request_results = {UPNPAPI_OK, UPNPAPI_ERR_FAILED};
    const std::set<std::string> answers = {"ACTION_RESP:dev:1:2", "ACTION_RESP:dev:1:1", "ACTION_RESP:dev:1:0",
                                           "SETINFO_RESP:dev:2:5", "SETINFO_RESP:dev:2:2"};
    int steps = 0;
    bool reached = true;
    // The count is taken once, while nothing is in flight. Under load one
    // read of the descriptors now and then counts one that is only open for
    // a moment (seen in parallel runs): the lowest of a few reads.
    const long blocks = slab_live_blocks();
    int descriptors = open_descriptors();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(5ms);
        descriptors = std::min(descriptors, open_descriptors());
    }
    for (long skip = 0; reached && skip < 1000; ++skip, ++steps) {
        SCOPED_TRACE("allocation " + std::to_string(skip) + " fails");
        daemon().clear();
        slab_fail_after(skip, 1);
        UpnpapiDevice *device = nullptr;
        int added = UpnpapiAddDevice("dev", "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device);
        EXPECT_TRUE(request_results.count(added)) << added;
        if (added == UPNPAPI_OK) {
            char value[16] = "";
            EXPECT_TRUE(request_results.count(UpnpapiSetVar(device, "svc", "var", "value")));
            int got = UpnpapiGetVar(device, "svc", "var", value, sizeof value);
            EXPECT_TRUE(request_results.count(got)) << got;
            if (got == UPNPAPI_OK) {
                EXPECT_TRUE(value[0] == '\0' || std::string(value) == "value") << value;
            }
            EXPECT_EQ(UpnpapiSetInfocbFunc(device, CallbackRecorder::info), UPNPAPI_OK);
            daemon().send_action(kApp, "dev", "1", "Act", {{"a", "1"}, {"b", "2"}});
            daemon().send_setinfop(kApp, "dev", "2", "hello");
            // A message whose copy failed is never answered: wait a little only.
            daemon().wait_for_n(
                [](const Datagram &d) { return d.keyword == "ACTION_RESP" || d.keyword == "SETINFO_RESP"; }, 2, 300ms);
            int removed = UpnpapiRemoveDevice(device);
            EXPECT_TRUE(request_results.count(removed)) << removed;
        }
        reached = injected_failure_consumed(skip);
        slab_fail_after(0, 0);
        for (const Datagram &d : daemon().received()) {
            if (d.keyword == "ACTION_RESP" || d.keyword == "SETINFO_RESP") {
                EXPECT_TRUE(answers.count(d.text)) << d.text;
            }
        }
        // Second copies of the answers may still be on their way, and a copy
        // being read holds blocks of its own: the check waits for the
        // receiver to be done. With no device listed nothing new is queued,
        // so what the dispatcher still holds can only go. The values checked
        // are the ones the wait saw, not a later read.
        ASSERT_TRUE(receiver_has_read_everything(daemon(), kApp, added == UPNPAPI_OK ? 2 : 0));
        EXPECT_EQ(settled(slab_live_blocks, blocks), blocks) << "allocator blocks left behind";
        EXPECT_EQ(settled(open_descriptors, descriptors), descriptors) << "descriptors left behind";
    }
    std::printf("allocation failures injected: %d rounds\n", steps);
    EXPECT_GT(steps, 20) << "the scenario allocates at many steps";
    EXPECT_FALSE(reached) << "the last round ran through without meeting the failure";
    daemon().set_handler(nullptr);
    UpnpapiDevice *device = add_device("dev");
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "var", "after"), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

}  // namespace
