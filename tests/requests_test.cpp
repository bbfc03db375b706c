// Requests to the daemon: numbering, the result of each reply, the length
// limit, time-outs and late replies, all through the test daemon.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls the library from the test thread and checks both the value it returns and the datagrams
// that reached the test daemon. Where a test needs a particular reply, it installs a handler that
// looks at the datagram and gives a code or holds the answer back; nullopt leaves the datagram to
// the daemon's own handling. A handler stays in force until replaced, so tests that set one take
// it out before they remove the device. The last test does without the fixture, because it needs
// the daemon's path to be empty.
class Requests : public LibraryTest {};

// Fields count from 0, the keyword: in "ADDDEV:dev:0:0:reg::" field 2 is the first "0". Text that
// is no number makes stoul throw, which fails the test.
uint32_t sequence_of(const Datagram &d) { return static_cast<uint32_t>(std::stoul(d.field(2))); }

TEST_F(Requests, EachRequestTakesTheNextSequenceNumber) {
    UpnpapiDevice *device = add_device("dev");
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(UpnpapiSetVar(device, "svc", "a", "1"), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiSetVar(device, "svc", "b", "2"), UPNPAPI_OK);
    auto all = daemon().received();
    // Fatal on a mismatch, since the lines below index three entries.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text, "ADDDEV:dev:0:0:reg::") << "the first request of the process is number 0";
    EXPECT_EQ(sequence_of(all[1]), 1u);
    EXPECT_EQ(sequence_of(all[2]), 2u);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Requests, TheDaemonsCodeDecidesTheResult) {
    UpnpapiDevice *device = add_device("dev");
    struct Case {
        std::string code;
        int result;
    };
    // The empty code is success; one that is not a number is not.
    const Case cases[] = {{"0", UPNPAPI_OK},           {"2", UPNPAPI_ERR_FAILED},
                          {"-1", UPNPAPI_ERR_FAILED},  {"", UPNPAPI_OK},
                          {" 0", UPNPAPI_OK},          {" 7x", UPNPAPI_ERR_FAILED},
                          {"abc", UPNPAPI_ERR_FAILED}, {"0x", UPNPAPI_ERR_FAILED},
                          {"-", UPNPAPI_ERR_FAILED},   {" ", UPNPAPI_OK}};
    // The number at the start is not all that counts: "0x" begins with zero yet fails, while " 0"
    // passes with its leading space. A lone space counts as empty and succeeds, but a lone "-"
    // fails.
    for (const Case &c : cases) {
        SCOPED_TRACE("code '" + c.code + "'");
        daemon().set_handler([&](const Datagram &) {
            Answer a;
            a.code = c.code;
            return a;
        });
        EXPECT_EQ(UpnpapiSetVar(device, "svc", "var", "1"), c.result);
    }
    // The handler refers to an element of the local array, so it must be gone before the test
    // returns; it would also answer the removal with the last code.
    daemon().set_handler(nullptr);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Requests, ARequestOf8190CharactersIsSentAndOneMoreIsRefused) {
    UpnpapiDevice *device = add_device("dev");
    // "SETINFOP:dev:<seq>:" followed by the info text.
    const uint32_t seq = sequence_of(daemon().received().back()) + 1;
    // The header grows with the digits of the number: 15 characters for 1 to 9, 16 from 10 on. It
    // is therefore measured anew for each of the two requests.
    auto head = [](uint32_t n) { return ("SETINFOP:dev:" + std::to_string(n) + ":").size(); };
    // With number 1 this gives 8190 - 15 = 8175 characters of info.
    const std::string info(8190 - head(seq), 'x');
    ASSERT_EQ(UpnpapiSetInfo(device, info.c_str()), UPNPAPI_OK);
    auto sent = daemon().wait_for_keyword("SETINFOP");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->front().length, 8192u) << "marker, 8190 characters, NUL";
    EXPECT_TRUE(sent->front().well_framed());

    const std::string longer(8191 - head(seq + 1), 'x');
    // Forgets the request that was sent, so that the count below covers the refused one alone.
    daemon().clear();
    EXPECT_EQ(UpnpapiSetInfo(device, longer.c_str()), UPNPAPI_ERR_TOO_LONG);
    EXPECT_EQ(daemon().count(), 0u);
    // The registry is free again and the entry is gone: the next request works.
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "var", "1"), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Requests, WithoutAReplyTheCallTimesOutAndALateReplyChangesNothing) {
    UpnpapiDevice *device = add_device("dev");
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "SETVAR") return Answer().held();
        return std::nullopt;
    });
    const auto start = Clock::now();
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "var", "1"), UPNPAPI_ERR_TIMEOUT);
    const auto waited = Clock::now() - start;
    // The lower bound tells a real time-out from a call that failed at once; the upper one shows
    // that the wait ends.
    EXPECT_GT(waited, 2500ms);
    EXPECT_LT(waited, 6s);
    // The late reply finds no request; the next request is not confused by it.
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        // The held answer carries success and this one a failure, so the result of the second call
        // shows which reply it took.
        if (d.keyword == "SETVAR") return Answer::with_code(3);
        return std::nullopt;
    });
    // Released before the second request goes out, so the stale reply comes ahead of the right
    // one. The count of 1 proves that the first request did reach the daemon.
    EXPECT_EQ(daemon().release_all(), 1u);
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "var", "2"), UPNPAPI_ERR_FAILED);
    daemon().set_handler(nullptr);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Requests, ARefusedGetVarStillHandsOverTheValues) {
    UpnpapiDevice *device = add_device("dev");
    daemon().set_var("svc", "var", "value");
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "GETVAR") return Answer::with_code(4);
        return std::nullopt;
    });
    // A known old text, so that the check below can tell a written buffer from an untouched one.
    char value[32] = "old";
    EXPECT_EQ(UpnpapiGetVar(device, "svc", "var", value, sizeof value), UPNPAPI_ERR_FAILED);
    EXPECT_STREQ(value, "value");
    daemon().set_handler(nullptr);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Requests, ADeviceMarkedDownGetsNoRequestOut) {
    CallbackRecorder recorder;
    // Atomic because the dispatcher thread writes it and the test thread reads it.
    std::atomic<int> during_down{-1};
    UpnpapiDevice *device = nullptr;
    // The callback of the device-down holds the dispatcher while the test
    // makes a request on the device that is marked down but still listed.
    recorder.on_action = [&](const ActionCall &call) {
        if (call.action == "DEVICEDOWN") {
            during_down.store(UpnpapiSetVar(call.device, "svc", "var", "1"));
        }
        return 0;
    };
    ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device), UPNPAPI_OK);
    daemon().clear();
    ASSERT_EQ(daemon().send_devdown(kApp, "dev"), 0);
    // The recorder notes a call after on_action has returned, so once this wait succeeds the
    // result is already stored.
    ASSERT_TRUE(recorder.wait_actions(1));
    EXPECT_EQ(during_down.load(), UPNPAPI_ERR_FAILED);
    // Shows that the failure arose in the library and was not a refusal by the daemon.
    EXPECT_EQ(daemon().count("SETVAR"), 0u);
}

// While a request waits, whoever reads the socket (the receiver, or after
// a first request the requester itself) hands the daemon's action to the
// application, which answers it before the request's reply comes.
TEST_F(Requests, AnActionWhileARequestWaitsIsServedBeforeTheReply) {
    CallbackRecorder recorder;
    UpnpapiDevice *device = add_device("dev", CallbackRecorder::action, &recorder);
    ASSERT_NE(device, nullptr);
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "SETVAR") return Answer().held();
        return std::nullopt;
    });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Needs a thread of its own: a deferred call would not start before get(), and no request
        // would ever be held. If an assertion below leaves the test early, the future's destructor
        // waits for the call to end.
        auto request = std::async(std::launch::async, [device] { return UpnpapiSetVar(device, "svc", "a", "1"); });
        // The action must not go out before the request is waiting, or the round would prove
        // nothing.
        ASSERT_TRUE(daemon().wait_for_held(1));
        const std::string reqno = std::to_string(daemon().next_reqno());
        ASSERT_EQ(daemon().send_action(kApp, "dev", reqno, "Toggle"), 0);
        // Matching the request number keeps an answer from an earlier round from satisfying the
        // wait.
        EXPECT_TRUE(daemon().wait_for([&](const Datagram &d) {
            return d.keyword == "ACTION_RESP" && d.field(2) == reqno;
        })) << "the action was not answered while the request waited";
        // A wait of zero only polls: timeout here means that the call is still running.
        EXPECT_EQ(request.wait_for(0s), std::future_status::timeout) << "the request ended before its reply";
        daemon().release_all();
        EXPECT_EQ(request.get(), UPNPAPI_OK);
    }
    daemon().set_handler({});
    // One per round, so no action was lost or delivered twice.
    EXPECT_EQ(recorder.actions().size(), 5u);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST(RequestsWithoutDaemon, FailAtOnceWhenNoDaemonListens) {
    LeakCheck leaks;
    // A socket file left at the path is removed; if there is none, the failure does no harm.
    unlink(kDaemonPath);
    ASSERT_EQ(UpnpapiInit("nodaemon"), UPNPAPI_OK);
    UpnpapiDevice *device = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 3, 0, &device), UPNPAPI_ERR_SEND);
    // Well below the 2.5 seconds that a request without a reply takes at least.
    EXPECT_LT(Clock::now() - start, 1s) << "no wait where the send already failed";
    EXPECT_EQ(device, nullptr);
    UpnpapiDeinit();
    leaks.expect_clean();
}

}  // namespace
