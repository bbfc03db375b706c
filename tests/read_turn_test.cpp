// Requesters that read the control socket themselves. A requester that
// finds nobody reading must get its reply without any other thread, every
// other reply and message that comes on the way must reach its waiter or
// the dispatcher's queue, the receiver must take over for those who still
// wait when it leaves, and a stop must end a requester's read at once.
#include "api/api.h"
#include "dispatch/read_turn.h"
#include "thread/channel_thread.h"
#include "library_fixture.h"
#include "registry_fixture.h"
#include "registry/registry.h"
#include "registry_support.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace upnpapi_test;
using Clock = std::chrono::steady_clock;

constexpr const char *kApp = "rturn";

int ignore_action(void *, UpnpapiDevice *, const char *, const char *, const char *, const char *, int, ActionArg *) {
    return 0;
}

// The library's socket, registry and reply run as a start makes them, but
// neither the receiver nor the dispatcher runs: nobody reads the socket
// until a requester does, or the test starts the receiver.
class NobodyReads : public RegistryTest {
protected:
    NobodyReads() : RegistryTest(kApp) {}
    void SetUp() override {
        daemon_ = std::make_unique<TestDaemon>();
        ASSERT_EQ(control_socket_open(kApp), UPNPAPI_OK);
        RegistryTest::SetUp();
        reader_ = read_turn_open(control_socket_current());
        ASSERT_TRUE(reader_);
        upnpapi_replies_opened();
        device_ = listed_device("dev", "reg", "", ignore_action, nullptr);
        ASSERT_TRUE(device_);
    }
    void TearDown() override {
        read_turn_close();
        if (receiver_) {
            control_socket_current()->stop();
            channel_thread_stop(receiver_);
        }
        reader_.reset();
        upnpapi_replies_closed();
        control_socket_close(kApp);
        daemon_.reset();
        RegistryTest::TearDown();
    }

    static int set_var(UpnpapiDevice *device, const std::string &value) {
        RequestText request;
        request.append(("svc:Status:" + value).c_str());
        return upnpapi_transact(device, keyword::kSetVar, request, nullptr);
    }
    void start_receiver() {
        receiver_ = std::make_shared<ChannelThread>();
        receiver_->hold = reader_;
        ASSERT_TRUE(channel_thread_start(dispatch_receiver_main, receiver_));
    }
    void hold_replies() {
        daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
            if (d.keyword == "SETVAR") return Answer().held();
            return std::nullopt;
        });
    }
    TestDaemon &daemon() { return *daemon_; }

    std::unique_ptr<TestDaemon> daemon_;
    std::shared_ptr<SocketReader> reader_;
    ChannelThreadPtr receiver_;
    UpnpapiDevice *device_ = nullptr;
};

// The reader completes the reply of a requester that only waits, and queues
// an action for the dispatcher, before its own reply comes.
TEST_F(NobodyReads, ARequesterReadsItsReplyAndHandlesWhatComesBeforeIt) {
    hold_replies();
    ASSERT_TRUE(add_pending(device_, 900));
    PendingWait other(device_, 900);
    auto request = std::async(std::launch::async, [this] { return set_var(device_, "1"); });
    ASSERT_TRUE(daemon().wait_for_held(1));
    ASSERT_EQ(daemon().send(kApp, "SETVAR_RESP:dev:900:7"), 0);
    ASSERT_EQ(daemon().send_action(kApp, "dev", "31", "Toggle"), 0);
    daemon().release_all();
    EXPECT_EQ(request.get(), UPNPAPI_OK);

    EXPECT_TRUE(other.woken()) << "the other waiter's reply was not handed on";
    int32_t code = 0;
    EXPECT_TRUE(poll_pending(device_, 900, &code, nullptr));
    EXPECT_EQ(code, 7);
    const DeviceWork work = registry_take_work(registry_semaphore());
    ASSERT_EQ(work.kind, DeviceWork::Kind::Event) << "the action was not queued for the dispatcher";
    EXPECT_EQ(work.event->kind, kEventAction);
    EXPECT_EQ(joined(work.event->fields).rfind("ACTION:dev:31:", 0), 0u) << joined(work.event->fields);
    registry_free_event(work.event);
}

// A reader whose reply is in gives the socket up to the receiver, so that
// every requester still gets its reply, whatever the order of the replies.
TEST_F(NobodyReads, EveryRequesterGetsItsReplyInAnyOrderOfTheReplies) {
    constexpr size_t kRequesters = 8;
    start_receiver();
    for (bool newest_first : {true, false}) {
        SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
        hold_replies();
        std::vector<std::future<int>> requests;
        for (size_t i = 0; i < kRequesters; ++i)
            requests.push_back(
                std::async(std::launch::async, [this, i] { return set_var(device_, std::to_string(i)); }));
        auto held = daemon().wait_for_held(kRequesters);
        ASSERT_TRUE(held);
        if (newest_first) std::reverse(held->begin(), held->end());
        const auto start = Clock::now();
        for (const HeldAnswer &answer : *held) daemon().release(answer.id);
        for (auto &request : requests) EXPECT_EQ(request.get(), UPNPAPI_OK);
        EXPECT_LT(Clock::now() - start, 2s) << "a requester waited for a reply nobody read";
        daemon().set_handler({});
    }
}

// The stop closes the run and wakes the socket's readers: a requester in
// its read ends at once instead of at its request's end.
TEST_F(NobodyReads, AStopWhileARequesterReadsEndsItsReadAtOnce) {
    hold_replies();
    auto request = std::async(std::launch::async, [this] { return set_var(device_, "1"); });
    ASSERT_TRUE(daemon().wait_for_held(1));
    std::this_thread::sleep_for(50ms);  // the requester is in its receive
    const auto stop = Clock::now();
    upnpapi_replies_closed();
    control_socket_current()->stop();
    EXPECT_EQ(request.get(), UPNPAPI_ERR_TIMEOUT);
    EXPECT_LT(Clock::now() - stop, 500ms) << "the requester read on to its request's end";
    daemon().drop_held();
}

}  // namespace
