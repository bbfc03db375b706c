// Info texts and security settings both ways between application and
// daemon.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;

// Checks info texts and security settings in both directions. Outgoing calls are judged by their
// return code and by the SETINFOP requests the test daemon recorded; incoming SETINFOP messages by
// the calls the recorder saw and the SETINFO_RESP answers that went back. The first test starts
// and stops the library itself, because it compares results before and after the start. The others
// use the Info fixture, which registers one device named "dev" and then clears the daemon's
// record, so a test sees its own messages only.
TEST(InfoArguments, EachOperationChecksInItsOwnOrderBeforeAndAfterStart) {
    // The pointer holds its own address: not null, yet no device the library has handed out. A
    // call therefore has to find out that the device is unknown without reading through it.
    UpnpapiDevice *some = reinterpret_cast<UpnpapiDevice *>(&some);
    struct Case {
        const char *what;
        int before;  // library not started
        int after;   // started, with no device behind the pointer
        std::function<int()> call;
    };
    // The two codes show which check comes first. SwitchActionSecure with a null device gives 9
    // both times, so its arguments are checked before the start. SetInfo with a null device gives
    // 8 and then 1, so there the start is checked first.
    const Case cases[] = {
        {"SetInfo without device", 8, 1, [] { return UpnpapiSetInfo(nullptr, "x"); }},
        {"SetInfo without text", 8, 1, [&] { return UpnpapiSetInfo(some, nullptr); }},
        {"SetInfocbFunc without device", 8, 9, [] { return UpnpapiSetInfocbFunc(nullptr, nullptr); }},
        {"SetInfocbFunc unknown device", 8, 5, [&] { return UpnpapiSetInfocbFunc(some, nullptr); }},
        {"SwitchActionSecure without device", 9, 9, [] { return UpnpapiSwitchActionSecure(nullptr, "s", "a", 1); }},
        {"SwitchActionSecure empty action", 9, 9, [&] { return UpnpapiSwitchActionSecure(some, "s", "", 1); }},
        {"SwitchActionSecure no action", 9, 9, [&] { return UpnpapiSwitchActionSecure(some, "s", nullptr, 1); }},
        {"SwitchActionSecure unknown device", 8, 1, [&] { return UpnpapiSwitchActionSecure(some, "s", "a", 1); }},
        {"SwitchGenaEventSecure without device", 9, 9, [] { return UpnpapiSwitchGenaEventSecure(nullptr, "v", 1); }},
        {"SwitchGenaEventSecure unknown device", 8, 1, [&] { return UpnpapiSwitchGenaEventSecure(some, "v", 1); }},
        {"SetSecureParam without device", 9, 9, [] { return UpnpapiSetSecureParam(nullptr, "u", "p"); }},
        {"SetSecureParam unknown device", 8, 1, [&] { return UpnpapiSetSecureParam(some, "u", "p"); }},
    };
    LeakCheck leaks;
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.before) << c.what;
    {
        TestDaemon daemon;
        ASSERT_EQ(UpnpapiInit("infoargs"), UPNPAPI_OK);
        for (const Case &c : cases) EXPECT_EQ(c.call(), c.after) << c.what;
        // The arguments in the table are chosen so that each call fails, hence a single datagram
        // here means that a check came too late.
        EXPECT_EQ(daemon.count(), 0u) << "no check that fails sends anything";
        UpnpapiDeinit();
    }
    // Stands outside the block, so the library is stopped and the daemon destroyed before leaks
    // are looked for.
    leaks.expect_clean();
}

// The info callback is set without a context of its own. Its calls still land in recorder_,
// because that is the context given when the device is registered.
class Info : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, CallbackRecorder::action, &recorder_, 0, 0, &device_),
                  UPNPAPI_OK);
        // Drops what the registration sent, which would otherwise count in the tests.
        daemon().clear();
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the device goes while the base fixture still stands.
        UpnpapiRemoveDevice(device_);
        LibraryTest::TearDown();
    }
    // The info field of the SETINFOP requests sent so far, as sent.
    std::vector<std::string> sent_infos(size_t count) {
        // Stays empty when fewer than count requests arrive in time, so the caller's comparison
        // fails instead of reading missing entries.
        std::vector<std::string> infos;
        auto sent = daemon().wait_for_keyword("SETINFOP", count);
        if (!sent) return infos;
        for (const Datagram &d : *sent) {
            const std::string &t = d.text;
            // Index 9 is the first character behind "SETINFOP:". In "SETINFOP:dev:4:SETAUTH::" the
            // inner search finds the colon at 12, the outer one the colon at 14, and the text from
            // 15 on is "SETAUTH::". This holds only while the device name has no colon, escaped or
            // not.
            size_t at = t.find(':', t.find(':', 9) + 1);  // after "SETINFOP:dev:<seq>"
            infos.push_back(t.substr(at + 1));
        }
        return infos;
    }

    // The answers of the library, in no particular order: messages queued
    // together are dispatched newest first.
    std::set<std::string> answer_texts(size_t count) {
        // Equal answers fall together in the set, so a test that must rule out a second answer
        // also checks the daemon's count.
        std::set<std::string> texts;
        if (auto answers = daemon().wait_for_keyword("SETINFO_RESP", count))
            for (const Datagram &d : *answers) texts.insert(d.text);
        return texts;
    }
    // A set for the same reason as the answers: the order of the calls is not fixed.
    static std::set<std::string> info_texts(const std::vector<InfoCall> &calls) {
        std::set<std::string> texts;
        for (const InfoCall &c : calls) texts.insert(c.info);
        return texts;
    }

    // The library holds this address as the device's context, so TearDown must remove the device
    // before the member is destroyed.
    CallbackRecorder recorder_;
    UpnpapiDevice *device_ = nullptr;
};

// SetInfo escapes its whole text, so "SETAUTH:user:pw" arrives as one field and not as a
// credentials message. The setting calls write the colons between their fields plainly and escape
// only the values, as in "p:w", which becomes "p\:w". A null service, variable, user or password
// becomes an empty field, and the number is passed on as given, even -1.
TEST_F(Info, OutgoingInfoTextsAreEscapedAsTheirOperationSays) {
    EXPECT_EQ(UpnpapiSetInfo(device_, "a:b\\c"), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetInfo(device_, "SETAUTH:user:pw"), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSwitchActionSecure(device_, nullptr, "Act", 2), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSwitchActionSecure(device_, "s:1", "A:ct", -1), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSwitchGenaEventSecure(device_, nullptr, 0), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSwitchGenaEventSecure(device_, "Status", 1), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetSecureParam(device_, nullptr, nullptr), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetSecureParam(device_, "user", "p:w"), UPNPAPI_OK);
    // A vector, unlike the sets used for answers: one thread makes the calls in turn, so the order
    // is checked too.
    EXPECT_EQ(sent_infos(8), (std::vector<std::string>{
                                 "a\\:b\\\\c",
                                 "SETAUTH\\:user\\:pw",
                                 "SETSECACT::Act:2",
                                 "SETSECACT:s\\:1:A\\:ct:-1",
                                 "SETSECEVENTVAR::0",
                                 "SETSECEVENTVAR:Status:1",
                                 "SETAUTH::",
                                 "SETAUTH:user:p\\:w",
                             }));
}

TEST_F(Info, TheDaemonsRefusalAndSilenceAreReported) {
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword != "SETINFOP") return std::nullopt;
        // The last raw field is the info text, since neither text used here contains a colon. Code
        // 1 must come back as UPNPAPI_ERR_FAILED, no answer as UPNPAPI_ERR_TIMEOUT.
        return d.raw_fields.back() == "silent" ? Answer::none() : Answer::with_code(1);
    });
    EXPECT_EQ(UpnpapiSetInfo(device_, "refused"), UPNPAPI_ERR_FAILED);
    EXPECT_EQ(UpnpapiSetInfo(device_, "silent"), UPNPAPI_ERR_TIMEOUT);
    // The security settings travel as infos and time out alike; waited for
    // side by side.
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        // Wrapped in an optional so that both branches of the conditional have one type.
        return d.keyword == "SETINFOP" ? std::optional(Answer::none()) : std::nullopt;
    });
    auto action = std::async(std::launch::async, [&] { return UpnpapiSwitchActionSecure(device_, "s", "Act", 1); });
    auto event = std::async(std::launch::async, [&] { return UpnpapiSwitchGenaEventSecure(device_, "Status", 1); });
    auto param = std::async(std::launch::async, [&] { return UpnpapiSetSecureParam(device_, "user", "pw"); });
    EXPECT_EQ(action.get(), UPNPAPI_ERR_TIMEOUT);
    EXPECT_EQ(event.get(), UPNPAPI_ERR_TIMEOUT);
    EXPECT_EQ(param.get(), UPNPAPI_ERR_TIMEOUT);
    daemon().set_handler(nullptr);
}

// Only the daemon's socket may hand the application an info: the kernel
// refuses a well-formed one from any other socket, and the daemon's own
// still comes through.
TEST_F(Info, AnInfoFromAnotherSocketIsDroppedUnanswered) {
    // With a callback in place, a forged info that got through would show up in the recorder as
    // well as in an answer.
    ASSERT_EQ(UpnpapiSetInfocbFunc(device_, CallbackRecorder::info), UPNPAPI_OK);
    EXPECT_NE(daemon().send_from_other(kApp, TestDaemon::setinfop_text("dev", "20", "forged")), 0)
        << "another socket could send to the application";
    daemon().send_setinfop(kApp, "dev", "21", "genuine");
    // No on_info is set in the recorder, and the answer then carries 0.
    EXPECT_EQ(answer_texts(1), (std::set<std::string>{"SETINFO_RESP:dev:21:0"}));
    auto infos = recorder_.wait_infos(1);
    ASSERT_TRUE(infos);
    EXPECT_EQ(info_texts(*infos), (std::set<std::string>{"genuine"}));
    EXPECT_EQ(daemon().count("SETINFO_RESP"), 1u);
}

TEST_F(Info, IncomingInfosReachTheCallbackAndItsResultGoesBack) {
    // The callback's result becomes the code of the answer. It travels as an unsigned 32-bit
    // number, so -1 is written as 4294967295.
    recorder_.on_info = [](const InfoCall &call) { return call.info == "minus" ? -1 : 7; };
    ASSERT_EQ(UpnpapiSetInfocbFunc(device_, CallbackRecorder::info), UPNPAPI_OK);
    daemon().send_setinfop(kApp, "dev", "10", "hello:world");
    daemon().send_setinfop(kApp, "dev", "11", "minus");
    EXPECT_EQ(answer_texts(2), (std::set<std::string>{"SETINFO_RESP:dev:10:7", "SETINFO_RESP:dev:11:4294967295"}));
    auto infos = recorder_.wait_infos(2);
    ASSERT_TRUE(infos);
    EXPECT_EQ(info_texts(*infos), (std::set<std::string>{"hello:world", "minus"}));
    // Either call may be first here; both belong to the same device.
    EXPECT_EQ((*infos)[0].device, device_);
}

// User and password are cut off before the callback sees the text, yet both messages are answered
// under their own numbers.
TEST_F(Info, CredentialMessagesShowOnlyTheKeywordToTheCallback) {
    ASSERT_EQ(UpnpapiSetInfocbFunc(device_, CallbackRecorder::info), UPNPAPI_OK);
    daemon().send_setauth(kApp, "dev", "12", "user", "secret");
    // Sent raw to show how the keyword is matched: "setAuthExtra" only begins with SETAUTH, in
    // other case, and is still cut at its colon. The callback gets the spelling that was sent.
    daemon().send(kApp, "SETINFOP:dev:13:setAuthExtra:u:p");
    EXPECT_EQ(answer_texts(2), (std::set<std::string>{"SETINFO_RESP:dev:12:0", "SETINFO_RESP:dev:13:0"}));
    auto infos = recorder_.wait_infos(2);
    ASSERT_TRUE(infos);
    EXPECT_EQ(info_texts(*infos), (std::set<std::string>{"SETAUTH", "setAuthExtra"}));
}

TEST_F(Info, WithoutCallbackOrTextTheAnswerIsCode1AndWithoutNumberNone) {
    daemon().send_setinfop(kApp, "dev", "20", "no callback yet");
    daemon().send(kApp, "SETINFOP:dev:21");             // no info text
    daemon().send(kApp, "SETINFOP:dev");                // no request number: no answer
    daemon().send_setinfop(kApp, "nobody", "22", "x");  // refused by the receiver
    // Device "nobody" gets 2 where a missing callback or text gets 1, so the codes tell the cases
    // apart.
    EXPECT_EQ(answer_texts(3),
              (std::set<std::string>{"SETINFO_RESP:dev:20:1", "SETINFO_RESP:dev:21:1", "SETINFO_RESP:nobody:22:2"}));
    // Gives a wrong fourth answer, to the message without a number, time to arrive before the
    // count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(daemon().count("SETINFO_RESP"), 3u);
    EXPECT_TRUE(recorder_.infos().empty());

    // Set first and then removed, so that the refusal below comes from the removal and not from a
    // callback that was never there.
    ASSERT_EQ(UpnpapiSetInfocbFunc(device_, CallbackRecorder::info), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiSetInfocbFunc(device_, nullptr), UPNPAPI_OK) << "null removes the callback";
    daemon().send_setinfop(kApp, "dev", "23", "removed");
    // Waits for the exact text, because the three earlier answers are still in the daemon's
    // record.
    ASSERT_TRUE(daemon().wait_for([](const Datagram &d) { return d.text == "SETINFO_RESP:dev:23:1"; }));
}

}  // namespace
