// The hand-over of a completed reply to the requester that waits for it.
#include "library_fixture.h"
#include "upnpapimem/upnpapimem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Handover : public ::testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_EQ(upnpapimem_init("handover"), 0);
        testing::internal::GetCapturedStdout();
        a_ = upnpapimem_create_device("a", "text", "extra", nullptr, nullptr);
        b_ = upnpapimem_create_device("b", "text", "extra", nullptr, nullptr);
        ASSERT_TRUE(a_ && b_);
    }
    void TearDown() override {
        for (UpnpapiDevice *d; (d = upnpapimem_first_device());) upnpapimem_destroy_device(d);
        upnpapimem_exit();
        leaks_.expect_clean();
    }

    upnpapi_test::LeakCheck leaks_;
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
        ASSERT_EQ(upnpapimem_add_pending(a_, 7, 1), 0);
        ASSERT_EQ(upnpapimem_add_pending(other, c.completed_seq, 1), 0);
        {
            PendingWait wait(a_, 7);
            EXPECT_EQ(upnpapimem_complete_pending(other, c.completed_seq, 0, nullptr), 0);
            EXPECT_EQ(wait.wait_until(Clock::now() + (c.wakes ? 10s : 30ms)), c.wakes);
        }
        upnpapimem_remove_pending(a_, 7);
        upnpapimem_remove_pending(other, c.completed_seq);
    }
}

// A completion between the requester's poll and its wait is not lost, and
// it ends one wait only: the next runs to its deadline, so a requester whose
// entry then went away still sleeps out its intervals.
TEST_F(Handover, ACompletionBeforeTheWaitIsKeptAndWakesOnce) {
    ASSERT_EQ(upnpapimem_add_pending(a_, 3, 1), 0);
    PendingWait wait(a_, 3);
    ASSERT_EQ(upnpapimem_complete_pending(a_, 3, 5, nullptr), 0);
    EXPECT_TRUE(wait.wait_until(Clock::now() + 10s));
    const auto deadline = Clock::now() + 30ms;
    EXPECT_FALSE(wait.wait_until(deadline));
    EXPECT_GE(Clock::now(), deadline);
    int32_t code = 0;
    EXPECT_TRUE(upnpapimem_poll_pending(a_, 3, &code, nullptr));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(upnpapimem_remove_pending(a_, 3), 0);
}

// The receiver's completion wakes a requester on another thread, which then
// finds the entry done with the reply's values.
TEST_F(Handover, TheWaitingThreadFindsTheEntryDone) {
    ASSERT_EQ(upnpapimem_add_pending(a_, 11, 1), 0);
    std::promise<void> waiting;
    auto requester = std::async(std::launch::async, [&] {
        PendingWait wait(a_, 11);
        waiting.set_value();
        int32_t code = -1;
        stringlist *values = nullptr;
        for (int poll = 0; poll < 300; ++poll) {
            if (upnpapimem_poll_pending(a_, 11, &code, &values)) break;
            wait.wait_until(Clock::now() + 10ms);
        }
        std::string first = values ? values->text : "";
        stringlist_free(&values);
        return std::make_pair(code, first);
    });
    waiting.get_future().wait();
    stringlist *reply = nullptr;
    stringlist_append_string(&reply, "svc");
    EXPECT_EQ(upnpapimem_complete_pending(a_, 11, 0, reply), 0);
    stringlist_free(&reply);
    const auto [code, first] = requester.get();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(first, "svc");
    EXPECT_EQ(upnpapimem_remove_pending(a_, 11), 0);
}

// A requester that gave up (its entry stayed behind because the registry
// went away first) is not touched by a later completion of that entry.
TEST_F(Handover, AnEntryLeftBehindNeverReachesAFinishedWait) {
    ASSERT_EQ(upnpapimem_add_pending(a_, 21, 1), 0);
    {
        PendingWait wait(a_, 21);
        EXPECT_FALSE(wait.wait_until(Clock::now() + 1ms));
    }
    EXPECT_EQ(upnpapimem_complete_pending(a_, 21, 0, nullptr), 0);
    // A new wait for the same entry sees only completions after it began.
    PendingWait later(a_, 21);
    EXPECT_FALSE(later.wait_until(Clock::now() + 20ms));
    EXPECT_EQ(upnpapimem_remove_pending(a_, 21), 0);
}

}  // namespace
