// The dispatcher: the order in which queued messages reach the
// application, device-downs, and callbacks that outlive or end the library.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds the dispatcher inside a callback until opened.
class Gate {
public:
    // Runs on the dispatcher's thread. Entry is signalled before the block, so await_entry()
    // returns while the callback still holds the dispatcher.
    void wait_inside() {
        inside_.set_value();
        open_.get_future().wait();
    }
    void await_entry() { inside_.get_future().wait(); }
    void open() { open_.set_value(); }

private:
    // A promise takes one value and hands out its future once; a second use throws
    // std::future_error. One Gate therefore serves a single "Block" action and a single open().
    std::promise<void> inside_, open_;
};

// Several tests steer the timing by parking the dispatcher in a callback: block() holds it,
// messages pile up behind it, sync_receiver() shows that they were taken in, and opening the gate
// lets the queue run. The outcome is read from the recorders and from the datagrams the daemon
// got.
class Dispatcher : public LibraryTest {
protected:
    // Once the daemon has the receiver's refusal of a message sent after
    // `count` others, the receiver has handled all of them.
    void sync_receiver() {
        const std::string reqno = std::to_string(daemon().next_reqno());
        // No test here adds a device called "nobody", and its refusal comes from the receiver, so
        // this handshake works even while a gate holds the dispatcher.
        ASSERT_EQ(daemon().send_action(kApp, "nobody", reqno, "Sync"), 0);
        ASSERT_TRUE(daemon().wait_for([&](const Datagram &d) {
            return d.keyword == "ACTION_RESP" && d.field(1) == "nobody" && d.field(2) == reqno;
        }));
    }

    // The recorder goes in as the callback's context pointer, so it has to outlive the device.
    // EXPECT is used because ASSERT needs a function that returns void.
    UpnpapiDevice *add_recorded(const char *id, CallbackRecorder &recorder) {
        UpnpapiDevice *device = nullptr;
        EXPECT_EQ(UpnpapiAddDevice(id, "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device), UPNPAPI_OK);
        return device;
    }

    // A device whose "Block" action holds the dispatcher at `gate`.
    UpnpapiDevice *add_blocker(Gate &gate) {
        // The lambda keeps a reference to the caller's gate, so no "Block" may arrive once that
        // gate is gone. Other actions return 0 at once, which lets the same device serve the
        // messages that follow.
        blocker_.on_action = [&gate](const ActionCall &call) {
            if (call.action == "Block") gate.wait_inside();
            return 0;
        };
        return add_recorded("blocker", blocker_);
    }
    void block(Gate &gate) {
        ASSERT_EQ(daemon().send_action(kApp, "blocker", "1", "Block"), 0);
        gate.await_entry();
    }

    CallbackRecorder blocker_;
};

// Messages run as they arrived, within a device and across devices: the
// later of two settings wins and the daemon's actions keep their order.
TEST_F(Dispatcher, MessagesRunInTheOrderTheyArrived) {
    Gate gate;
    UpnpapiDevice *blocker = add_blocker(gate);
    CallbackRecorder recorder;
    UpnpapiDevice *older = add_recorded("older", recorder);
    UpnpapiDevice *newer = add_recorded("newer", recorder);
    block(gate);
    // The devices alternate so that a queue per device would show: it would give First, Third,
    // Fifth and then Second, Fourth.
    const std::pair<const char *, UpnpapiDevice *> sent[] = {
        {"First", older}, {"Second", newer}, {"Third", older}, {"Fourth", newer}, {"Fifth", older}};
    int reqno = 20;
    for (const auto &[action, device] : sent)
        daemon().send_action(kApp, device == older ? "older" : "newer", std::to_string(++reqno), action);
    // The five messages must be queued before the gate opens; otherwise the order seen could come
    // from the timing of their arrival.
    sync_receiver();
    gate.open();
    auto calls = recorder.wait_actions(std::size(sent));
    ASSERT_TRUE(calls);
    for (size_t i = 0; i < std::size(sent); ++i) {
        EXPECT_EQ((*calls)[i].action, sent[i].first) << "call " << i;
        EXPECT_EQ((*calls)[i].device, sent[i].second) << "call " << i;
    }
    UpnpapiRemoveDevice(older);
    UpnpapiRemoveDevice(newer);
    UpnpapiRemoveDevice(blocker);
}

// When the gate opens, the queue holds Queued1, Queued2 and the device-down. The callback must see
// a lone DEVICEDOWN call, although the two actions came first.
TEST_F(Dispatcher, ADeviceTakenDownIsAnnouncedOnceAndItsQueueDropped) {
    Gate gate;
    UpnpapiDevice *blocker = add_blocker(gate);
    CallbackRecorder recorder;
    recorder.on_action = [](const ActionCall &) { return 42; };
    UpnpapiDevice *device = add_recorded("dev", recorder);
    block(gate);
    daemon().send_action(kApp, "dev", "31", "Queued1");
    daemon().send_action(kApp, "dev", "32", "Queued2");
    daemon().send_devdown(kApp, "dev");
    sync_receiver();
    // Forgets the refusal of "nobody" that sync_receiver() provoked; it would otherwise be counted
    // as a second answer below.
    daemon().clear();
    gate.open();
    // A device-down has no request behind it, so its answer carries 0 for both device and request
    // number, followed by the callback's result, here 42.
    auto answer = daemon().wait_for([](const Datagram &d) { return d.text.rfind("ACTION_RESP:0:", 0) == 0; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "ACTION_RESP:0:0:42");
    std::this_thread::sleep_for(100ms);  // nothing else may follow
    auto calls = recorder.actions();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, "DEVICEDOWN");
    EXPECT_EQ(calls[0].field3, "0.0.0.0");
    EXPECT_EQ(calls[0].field5, "0.0.0.0");
    EXPECT_EQ(calls[0].field6, "0");
    EXPECT_EQ(calls[0].arg_count, 0);
    // The blocked action is answered too once the gate opens, so it is left out; the one answer
    // that remains is the device-down's.
    EXPECT_EQ(
        daemon().count_if([](const Datagram &d) { return d.keyword == "ACTION_RESP" && d.field(1) != "blocker"; }), 1u)
        << "the dropped messages are not answered";
    // The call serves as a probe: a handle that is no longer listed gives NOT_FOUND. For the same
    // reason the test removes just the blocker at its end.
    EXPECT_EQ(UpnpapiSetInfocbFunc(device, nullptr), UPNPAPI_ERR_NOT_FOUND) << "the device is destroyed";
    UpnpapiRemoveDevice(blocker);
}

TEST_F(Dispatcher, ADeviceWithoutCallbackTakenDownIsAnsweredWithOne) {
    UpnpapiDevice *device = add_device("dev");
    daemon().send_devdown(kApp, "dev");
    auto answer = daemon().wait_for_keyword("ACTION_RESP");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->front().text, "ACTION_RESP:0:0:1");
    // The answer may reach the daemon before the device is destroyed, so the handle is probed for
    // up to 100 times 10 ms, about one second.
    for (int i = 0; i < 100 && UpnpapiSetInfocbFunc(device, nullptr) == UPNPAPI_OK; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(UpnpapiSetInfocbFunc(device, nullptr), UPNPAPI_ERR_NOT_FOUND);
}

TEST_F(Dispatcher, RemovingTheDeviceFromItsDeviceDownCallbackSendsNothing) {
    CallbackRecorder recorder;
    std::atomic<int> removal{-1};
    // The removal is tried from inside the callback, while the device is already being taken down.
    // It has to fail, and no REMOVEDEV may reach the daemon, which asked for the take-down itself.
    recorder.on_action = [&](const ActionCall &call) {
        if (call.action == "DEVICEDOWN") removal.store(UpnpapiRemoveDevice(call.device));
        return 0;
    };
    add_recorded("dev", recorder);
    daemon().clear();
    daemon().send_devdown(kApp, "dev");
    // The answer carries the callback's result and so follows its return: after this wait, removal
    // holds the value that was stored.
    ASSERT_TRUE(daemon().wait_for_keyword("ACTION_RESP"));
    EXPECT_EQ(removal.load(), UPNPAPI_ERR_FAILED);
    EXPECT_EQ(daemon().count("REMOVEDEV"), 0u);
}

TEST_F(Dispatcher, ACallbackMayWaitForTheDaemon) {
    CallbackRecorder recorder;
    std::atomic<int> inner{-1};
    // UpnpapiSetVar needs a reply from the daemon while the dispatcher is busy in this callback,
    // so the reply has to come in on another thread. The 7 shows that the outer action is still
    // answered with the callback's own result.
    recorder.on_action = [&](const ActionCall &call) {
        inner.store(UpnpapiSetVar(call.device, "svc", "Status", "1"));
        return 7;
    };
    UpnpapiDevice *device = add_recorded("dev", recorder);
    daemon().send_action(kApp, "dev", "5", "SetTarget", {{"newTargetValue", "1"}});
    auto answer = daemon().wait_for_keyword("ACTION_RESP");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->front().text, "ACTION_RESP:dev:5:7");
    EXPECT_EQ(inner.load(), UPNPAPI_OK);
    EXPECT_EQ(daemon().var("svc", "Status"), "1");
    UpnpapiRemoveDevice(device);
}

// The callback's signed result goes back as the unsigned 32-bit number.
TEST_F(Dispatcher, ANegativeResultIsAnsweredAsItsUnsignedForm) {
    CallbackRecorder recorder;
    recorder.on_action = [](const ActionCall &call) { return call.action == "Min" ? INT32_MIN : -1; };
    UpnpapiDevice *device = add_recorded("dev", recorder);
    daemon().send_action(kApp, "dev", "8", "MinusOne");
    daemon().send_action(kApp, "dev", "9", "Min");
    auto answers = daemon().wait_for_keyword("ACTION_RESP", 2);
    ASSERT_TRUE(answers);
    std::set<std::string> texts;
    for (const Datagram &d : *answers) texts.insert(d.text);
    // Modulo 2^32, -1 becomes 4294967296 - 1 = 4294967295 and INT32_MIN becomes 4294967296 -
    // 2147483648 = 2147483648. The set leaves the order of the two answers open.
    EXPECT_EQ(texts, (std::set<std::string>{"ACTION_RESP:dev:8:4294967295", "ACTION_RESP:dev:9:2147483648"}));
    UpnpapiRemoveDevice(device);
}

TEST_F(Dispatcher, ACallbackThatStopsTheLibraryReturnsSafely) {
    CallbackRecorder recorder;
    std::promise<int> stopped;
    recorder.on_action = [&](const ActionCall &) {
        const auto start = Clock::now();
        int result = UpnpapiDeinit();
        // It does not wait for the very thread it runs on.
        stopped.set_value(Clock::now() - start < 1900ms ? result : -1);
        return 0;
    };
    UpnpapiDevice *device = add_recorded("dev", recorder);
    daemon().send_action(kApp, "dev", "1", "Stop");
    auto result = stopped.get_future();
    // The bounded wait turns a stop that hangs into a failed test instead of a stuck one.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), UPNPAPI_OK);
    // The library starts again and the device is still listed.
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Dispatcher, ACallbackThatOutlivesTheStopNeverServesTheNextRun) {
    Gate gate;
    UpnpapiDevice *blocker = add_blocker(gate);
    block(gate);
    const auto start = Clock::now();
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    // The held callback cannot finish, so the stop has to give up on it after a bounded time: more
    // than 1.5 s shows that it waited, less than 4 s that it did not wait for the gate.
    EXPECT_GT(Clock::now() - start, 1500ms) << "the stop waited for the dispatcher";
    EXPECT_LT(Clock::now() - start, 4s);

    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    CallbackRecorder recorder;
    UpnpapiDevice *device = add_recorded("dev", recorder);
    daemon().send_action(kApp, "dev", "2", "ServedByTheNewRun");
    ASSERT_TRUE(recorder.wait_actions(1)) << "the new dispatcher works while the old one is held";
    // The blocker was added before the stop and is not added again; its handle and callback carry
    // over into the new run.
    daemon().send_action(kApp, "blocker", "3", "AfterRestart");
    ASSERT_TRUE(blocker_.wait_actions(1));
    gate.open();  // the old dispatcher returns into a registry that is gone
    std::this_thread::sleep_for(200ms);
    auto calls = blocker_.actions();
    ASSERT_EQ(calls.size(), 2u) << "the blocked call and the one of the new run, no more";
    // The recorder lists a call once its on_action has returned, so "Block" comes second, after
    // "AfterRestart", although it began first.
    EXPECT_EQ(calls[1].action, "Block");
    UpnpapiRemoveDevice(device);
    UpnpapiRemoveDevice(blocker);
}

TEST_F(Dispatcher, AnAnswerThatDoesNotFitIsNotSentCut) {
    CallbackRecorder recorder;
    UpnpapiDevice *device = add_recorded("dev", recorder);
    // A request number far longer than the answer's buffer: cut, it would
    // answer some other request.
    const std::string long_reqno(3000, '7');
    ASSERT_EQ(daemon().send_action(kApp, "dev", long_reqno, "Long"), 0);
    ASSERT_EQ(daemon().send_setinfop(kApp, "dev", long_reqno, "info"), 0);
    ASSERT_EQ(daemon().send_action(kApp, "dev", "5", "Short"), 0);
    // Both actions reach the callback, the one with the long number included; what is held back is
    // the answer, not the call.
    ASSERT_TRUE(recorder.wait_actions(2));
    // One dispatcher serves them in turn: once this is answered, so is all before.
    ASSERT_EQ(daemon().send_action(kApp, "dev", "6", "Sync"), 0);
    ASSERT_TRUE(daemon().wait_for([](const Datagram &d) { return d.keyword == "ACTION_RESP" && d.field(2) == "6"; }));
    EXPECT_EQ(daemon().count_if([](const Datagram &d) {
        return (d.keyword == "ACTION_RESP" || d.keyword == "SETINFO_RESP") && d.field(2) != "5" && d.field(2) != "6";
    }),
              0u);
    UpnpapiRemoveDevice(device);
}

TEST_F(Dispatcher, AFloodWhileACallbackIsHeldIsRefusedBeyondTheQueueBound) {
    Gate gate;
    UpnpapiDevice *blocker = add_blocker(gate);
    block(gate);
    // The blocked call has already left the queue and takes no place in it. Of 300 further
    // messages 256 fit and 300 - 256 = 44 are refused with code 2.
    constexpr int kSent = 300, kQueued = 256;
    for (int i = 0; i < kSent; ++i)
        ASSERT_EQ(daemon().send_action(kApp, "blocker", std::to_string(100 + i), "Flood"), 0);
    auto refused = [](const Datagram &d) { return d.keyword == "ACTION_RESP" && d.field(3) == "2"; };
    // The refusals arrive while the gate is still shut, so they cannot depend on the dispatcher.
    ASSERT_TRUE(daemon().wait_for_n(refused, kSent - kQueued));
    gate.open();
    // Everything queued is still served: the blocked call, then the queue.
    ASSERT_TRUE(blocker_.wait_actions(1 + kQueued, 10s));
    auto answered = [](const Datagram &d) { return d.keyword == "ACTION_RESP" && d.field(3) == "0"; };
    ASSERT_TRUE(daemon().wait_for_n(answered, 1 + kQueued));
    // Counted again after the queue has drained: still 44, so no message was both queued and
    // refused.
    EXPECT_EQ(daemon().count_if(refused), static_cast<size_t>(kSent - kQueued));
    UpnpapiRemoveDevice(blocker);
}

}  // namespace
