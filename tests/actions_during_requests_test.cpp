// An action that comes right after a request is read at once, whoever made
// the request: the application on its own thread, or an action callback (a
// Set action that sets its variable). No thread may keep the socket unread
// for a while after a request.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ActionsDuringRequests : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        device_ = add_device("dev", CallbackRecorder::action, &recorder_);
        ASSERT_TRUE(device_);
    }
    void TearDown() override {
        if (device_) {
            EXPECT_EQ(UpnpapiRemoveDevice(device_), UPNPAPI_OK);
        }
        LibraryTest::TearDown();
    }

    // Sends the action and waits for the daemon to have its answer.
    bool answered(unsigned reqno) {
        const std::string number = std::to_string(reqno);
        if (daemon().send_action(kApp, "dev", number, "Set") != 0) return false;
        return daemon()
            .wait_for([&](const Datagram &d) { return d.keyword == "ACTION_RESP" && d.field(2) == number; }, 2s)
            .has_value();
    }

    CallbackRecorder recorder_;
    UpnpapiDevice *device_ = nullptr;
};

// Each round is a request and then an action, one after the other. Read
// at once, a round takes a fraction of a millisecond; a reader that left
// the socket for a pause after every request (10 ms once) makes the rounds
// take 50 such pauses. The bound lies between, far from both, so that a
// loaded machine or a sanitizer does not reach it.
constexpr unsigned kRounds = 50;
constexpr auto kRoundsBound = 250ms;

TEST_F(ActionsDuringRequests, AnActionAfterTheApplicationsRequestIsReadAtOnce) {
    const auto start = Clock::now();
    for (unsigned round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(UpnpapiSetVar(device_, "svc", "Status", "1"), UPNPAPI_OK);
        ASSERT_TRUE(answered(round)) << "round " << round;
    }
    EXPECT_LT(Clock::now() - start, kRoundsBound) << "actions waited after the requests";
}

TEST_F(ActionsDuringRequests, AnActionAfterACallbacksRequestIsReadAtOnce) {
    recorder_.on_action = [](const ActionCall &call) {
        return UpnpapiSetVar(call.device, "svc", "Target", "1") == UPNPAPI_OK ? 0 : 501;
    };
    const auto start = Clock::now();
    for (unsigned round = 1; round <= kRounds; ++round) ASSERT_TRUE(answered(round)) << "round " << round;
    EXPECT_LT(Clock::now() - start, kRoundsBound) << "actions waited after their callbacks' requests";
    EXPECT_EQ(daemon().count("SETVAR"), kRounds) << "a callback's request failed";
}

}  // namespace
