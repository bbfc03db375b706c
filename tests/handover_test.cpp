// The hand-over of a completed reply to the requester that waits for it.
#include "library_fixture.h"
#include "registry_fixture.h"
#include "registry/registry.h"
#include "registry_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Handover : public upnpapi_test::RegistryTest {
protected:
    Handover() : RegistryTest("handover") {}
    void SetUp() override {
        RegistryTest::SetUp();
        a_ = upnpapi_test::listed_device("a", "text", "extra", nullptr, nullptr);
        b_ = upnpapi_test::listed_device("b", "text", "extra", nullptr, nullptr);
        ASSERT_TRUE(a_ && b_);
    }

    UpnpapiDevice *a_ = nullptr;
    UpnpapiDevice *b_ = nullptr;
};

// Only the completion of the waited entry ends the wait; anything else
// leaves it to its deadline.
TEST_F(Handover, OnlyTheCompletionOfItsOwnEntryEndsTheWait) {
    struct Case {
        const char *what;
        bool other_device;
        uint32_t completed_seq;
        bool wakes;
    };
    const Case cases[] = {
        {"its own entry", false, 7, true},
        {"the same number on another device", true, 7, false},
        {"another number on its device", false, 8, false},
        {"another number in the same bucket", false, 7 + 16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpnpapiDevice *other = c.other_device ? b_ : a_;
        ASSERT_TRUE(upnpapi_test::add_pending(a_, 7));
        ASSERT_TRUE(upnpapi_test::add_pending(other, c.completed_seq));
        {
            PendingWait wait(a_, 7);
            EXPECT_EQ(registry_complete_pending(other, c.completed_seq, 0, nullptr), RegistryStatus::Done);
            EXPECT_EQ(wait.wait_until(Clock::now() + (c.wakes ? 10s : 30ms)), c.wakes);
        }
        registry_remove_pending(a_, 7);
        registry_remove_pending(other, c.completed_seq);
    }
}

// A completion between the requester's poll and its wait is not lost, and
// it ends one wait only: the next runs to its deadline, so a requester whose
// entry then went away still sleeps out its intervals.
TEST_F(Handover, ACompletionBeforeTheWaitIsKeptAndWakesOnce) {
    ASSERT_TRUE(upnpapi_test::add_pending(a_, 3));
    PendingWait wait(a_, 3);
    ASSERT_EQ(registry_complete_pending(a_, 3, 5, nullptr), RegistryStatus::Done);
    EXPECT_TRUE(wait.wait_until(Clock::now() + 10s));
    const auto deadline = Clock::now() + 30ms;
    EXPECT_FALSE(wait.wait_until(deadline));
    EXPECT_GE(Clock::now(), deadline);
    int32_t code = 0;
    EXPECT_TRUE(upnpapi_test::poll_pending(a_, 3, &code, nullptr));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(registry_remove_pending(a_, 3), RegistryStatus::Done);
}

// A wait that nothing completes sleeps in the kernel to its deadline: should
// the futex call refuse the deadline (a timespec of the wrong width for the
// call), the wait would spin on the clock instead and still end on time.
TEST_F(Handover, AWaitToItsDeadlineSleepsInsteadOfSpinning) {
    ASSERT_TRUE(upnpapi_test::add_pending(a_, 5));
    PendingWait wait(a_, 5);
    timespec cpu_before{}, cpu_after{};
    ASSERT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before), 0);
    const auto deadline = Clock::now() + 400ms;
    EXPECT_FALSE(wait.wait_until(deadline));
    ASSERT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after), 0);
    EXPECT_GE(Clock::now(), deadline);
    const auto on_cpu = std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
                        std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
    EXPECT_LT(on_cpu, 100ms) << "the wait ran on the processor instead of sleeping";
    EXPECT_EQ(registry_remove_pending(a_, 5), RegistryStatus::Done);
}

// The receiver's completion wakes a requester on another thread, which then
// finds the entry done with the reply's values.
TEST_F(Handover, TheWaitingThreadFindsTheEntryDone) {
    ASSERT_TRUE(upnpapi_test::add_pending(a_, 11));
    std::promise<void> waiting;
    auto requester = std::async(std::launch::async, [&] {
        PendingWait wait(a_, 11);
        waiting.set_value();
        int32_t code = -1;
        stringlist *values = nullptr;
        for (int poll = 0; poll < 300; ++poll) {
            if (upnpapi_test::poll_pending(a_, 11, &code, &values)) break;
            wait.wait_until(Clock::now() + 10ms);
        }
        std::string first = values ? values->text : "";
        stringlist_free(&values);
        return std::make_pair(code, first);
    });
    waiting.get_future().wait();
    stringlist *reply = nullptr;
    stringlist_append_string(&reply, "svc");
    EXPECT_EQ(registry_complete_pending(a_, 11, 0, reply), RegistryStatus::Done);
    stringlist_free(&reply);
    const auto [code, first] = requester.get();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(first, "svc");
    EXPECT_EQ(registry_remove_pending(a_, 11), RegistryStatus::Done);
}

// A requester that gave up (its entry stayed behind because the registry
// went away first) is not touched by a later completion of that entry.
TEST_F(Handover, AnEntryLeftBehindNeverReachesAFinishedWait) {
    ASSERT_TRUE(upnpapi_test::add_pending(a_, 21));
    {
        PendingWait wait(a_, 21);
        EXPECT_FALSE(wait.wait_until(Clock::now() + 1ms));
    }
    EXPECT_EQ(registry_complete_pending(a_, 21, 0, nullptr), RegistryStatus::Done);
    // A new wait for the same entry sees only completions after it began.
    PendingWait later(a_, 21);
    EXPECT_FALSE(later.wait_until(Clock::now() + 20ms));
    EXPECT_EQ(registry_remove_pending(a_, 21), RegistryStatus::Done);
}

// Many requesters wait on one device, all in one bucket, while their
// replies come newest first: each is woken once, well before its deadline,
// by its own completion, and takes its own code and value.
TEST_F(Handover, ManyWaitersOnOneDeviceEachTakeTheirOwnReply) {
    constexpr int kWaiters = 16;
    struct Outcome {
        int wakes = 0;
        bool before_deadline = false;
        int32_t code = -1;
        std::string value;
    };
    std::vector<Outcome> outcomes(kWaiters);
    std::vector<std::promise<void>> registered(kWaiters);
    std::vector<std::thread> threads;
    const auto seq_of = [](int i) { return static_cast<uint32_t>(100 + 16 * i); };
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            Outcome &out = outcomes[i];
            PendingWait wait(a_, seq_of(i));
            ASSERT_TRUE(upnpapi_test::add_pending(a_, seq_of(i)));
            registered[i].set_value();
            const auto deadline = Clock::now() + 10s;
            while (!wait.woken() && Clock::now() < deadline) out.wakes += wait.wait_until(deadline);
            out.before_deadline = Clock::now() < deadline;
            stringlist *values = nullptr;
            if (registry_take_pending(a_, seq_of(i), &out.code, &values) && values) out.value = values->text;
            stringlist_free(&values);
            // Nothing else may reach this wait after its own completion.
            out.wakes += wait.wait_until(Clock::now() + 20ms);
        });
    }
    for (auto &r : registered) r.get_future().wait();
    for (int i = kWaiters - 1; i >= 0; --i) {
        stringlist *reply = nullptr;
        stringlist_append_string(&reply, ("v" + std::to_string(i)).c_str());
        EXPECT_EQ(registry_complete_pending_of("a", seq_of(i), i, reply), RegistryStatus::Done);
    }
    for (auto &t : threads) t.join();
    for (int i = 0; i < kWaiters; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].wakes, 1);
        EXPECT_TRUE(outcomes[i].before_deadline) << "the wake was lost";
        EXPECT_EQ(outcomes[i].code, i);
        EXPECT_EQ(outcomes[i].value, "v" + std::to_string(i));
    }
}

// A completion that lands right as an interval ends is never lost: the
// wait reports it then, or the next interval ends at once.
TEST_F(Handover, ACompletionAtTheDeadlineIsSeenByThisOrTheNextInterval) {
    for (uint32_t seq = 1000; seq < 1200; ++seq) {
        ASSERT_TRUE(upnpapi_test::add_pending(a_, seq));
        PendingWait wait(a_, seq);
        const auto deadline = Clock::now() + 1ms;
        auto requester = std::async(std::launch::async, [&] {
            if (wait.wait_until(deadline)) return true;
            const auto next = Clock::now() + 5s;
            return wait.wait_until(next) && Clock::now() < next;
        });
        std::this_thread::sleep_until(deadline);
        registry_complete_pending(a_, seq, 0, nullptr);
        ASSERT_TRUE(requester.get()) << "completion of " << seq << " lost";
        registry_remove_pending(a_, seq);
    }
}

}  // namespace
