// Many application threads transact on many devices while the daemon
// answers out of order and sends actions whose callbacks transact as well:
// every caller gets the answer to its own request, and nothing is lost.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;

// Four threads share each device, and the callbacks add requests of their own, so replies can only
// be told apart by the request they belong to.
class Concurrency : public LibraryTest {};

// Holds every answer and sends each batch newest first, so replies reach the
// library in an order unrelated to the order of the requests.
class OutOfOrderReleaser {
public:
    explicit OutOfOrderReleaser(TestDaemon &daemon) : daemon_(daemon), thread_([this] { run(); }) {}
    // The thread is joined before the final release, so a pass still running cannot compete with
    // it; answers held after the last pass still go out.
    ~OutOfOrderReleaser() {
        stop_ = true;
        thread_.join();
        daemon_.release_all();
    }
    size_t released() const { return released_; }
    size_t largest_batch() const { return largest_batch_; }

private:
    void run() {
        while (!stop_) {
            std::this_thread::sleep_for(2ms);
            // Each pass works on a snapshot. With answers 1, 2, 3 held, it releases 3, 2, 1; only
            // a release that returns true is counted.
            auto held = daemon_.held();
            // Only this thread writes the maximum, so a separate load and store lose no update;
            // the atomic is for the test thread that reads it.
            largest_batch_ = std::max(largest_batch_.load(), held.size());
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                if (daemon_.release(it->id)) ++released_;
        }
    }

    TestDaemon &daemon_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> released_{0};
    std::atomic<size_t> largest_batch_{0};
    // Declared last, because members are initialised in this order: run() must find the stop flag
    // and the counters ready.
    std::thread thread_;
};

TEST_F(Concurrency, ManyThreadsOnManyDevicesEachGetTheirOwnAnswers) {
    constexpr int kDevices = 4;
    constexpr int kThreads = 16;
    constexpr int kRounds = 25;
    constexpr int kActionsPerDevice = 10;

    // Callbacks transact too: from the dispatcher thread, in the middle of it all.
    CallbackRecorder recorder;
    std::atomic<int> callback_failures{0};
    recorder.on_action = [&](const ActionCall &call) {
        // No thread reads lastAction back, so these writes cannot disturb the values compared
        // below.
        if (UpnpapiSetVar(call.device, "svc", "lastAction", call.action->c_str()) != UPNPAPI_OK) ++callback_failures;
        return 0;
    };
    std::vector<UpnpapiDevice *> devices;
    for (int d = 0; d < kDevices; ++d) {
        UpnpapiDevice *device = nullptr;
        const std::string id = "dev" + std::to_string(d);
        ASSERT_EQ(UpnpapiAddDevice(id.c_str(), "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device),
                  UPNPAPI_OK);
        devices.push_back(device);
    }

    daemon().set_handler([this](const Datagram &d) -> std::optional<Answer> {
        // The value is stored before the answer is held, so a get sent after its set was answered
        // finds it.
        if (d.keyword == "SETVAR") daemon().set_var(d.field(3), d.field(4), d.field(5));
        auto answer = daemon().default_answer(d);
        if (answer) answer->held();
        return answer;
    });
    // From here on requests complete only through the releaser, whose 2 ms passes stay far below
    // the kRequestWaitMs a request waits.
    std::optional<OutOfOrderReleaser> releaser(std::in_place, daemon());

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads 1, 5, 9 and 13 share device 1, but each has its own variable, so whatever it
            // reads back must be its own last write.
            UpnpapiDevice *device = devices[t % kDevices];
            const std::string var = "v" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                const std::string value = std::to_string(t) + "-" + std::to_string(r);
                if (UpnpapiSetVar(device, "svc", var.c_str(), value.c_str()) != UPNPAPI_OK) {
                    ++wrong;
                    // A failed set counts once; reading the variable then could only find an older
                    // value and count the same failure twice.
                    continue;
                }
                char buffer[64] = "";
                if (UpnpapiGetVar(device, "svc", var.c_str(), buffer, sizeof buffer) != UPNPAPI_OK || value != buffer)
                    ++wrong;
            }
        });
    }
    std::set<std::string> reqnos;
    for (int a = 0; a < kActionsPerDevice; ++a) {
        for (int d = 0; d < kDevices; ++d) {
            const std::string reqno = std::to_string(daemon().next_reqno());
            reqnos.insert(reqno);
            ASSERT_EQ(daemon().send_action(kApp, "dev" + std::to_string(d), reqno, "Act" + reqno), 0);
        }
        std::this_thread::sleep_for(1ms);
    }
    for (auto &t : threads) t.join();

    // Joining the threads does not wait for callbacks, so the 40 action answers (4 devices, 10
    // each) are awaited separately.
    ASSERT_TRUE(
        daemon().wait_for_n([](const Datagram &d) { return d.keyword == "ACTION_RESP"; }, reqnos.size(), 10000ms));
    std::set<std::string> answered;
    // Comparing sets of numbers exposes a duplicate that filled the count in place of a missing
    // answer.
    for (const Datagram &d : daemon().received())
        if (d.keyword == "ACTION_RESP") answered.insert(d.field(2));
    EXPECT_EQ(answered, reqnos) << "every action answered once under its own number";
    EXPECT_EQ(wrong.load(), 0) << "a request failed or read another request's answer";
    EXPECT_EQ(callback_failures.load(), 0);
    EXPECT_GT(releaser->largest_batch(), 1u) << "answers were never held together: the order was not mixed";
    // The releaser goes before the handler: with the handler still holding answers and nobody
    // releasing them, the removals below would time out.
    releaser.reset();
    daemon().set_handler(nullptr);
    EXPECT_TRUE(daemon().handler_errors().empty());

    for (UpnpapiDevice *device : devices) EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

}  // namespace
