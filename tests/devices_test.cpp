// Registering and removing devices, actions answered, state variables,
// all end to end with the test daemon.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Devices : public LibraryTest {
protected:
    // Leaves requests with this keyword unanswered; for others the handler returns no decision of
    // its own. The lambda keeps the pointer, not a copy of the text, so pass a literal.
    // set_handler(nullptr) ends the silence.
    void silence(const char *keyword) {
        daemon().set_handler([keyword](const Datagram &d) -> std::optional<Answer> {
            if (d.keyword == keyword) return Answer::none();
            return std::nullopt;
        });
    }
};

TEST_F(Devices, EndToEndRegisterActSetGetGoDown) {
    // The library gets this object's address as the callback's cookie, so it has to outlive the
    // device.
    CallbackRecorder recorder;
    // Runs as the device's callback and makes a request of its own from there, so the library must
    // be able to take the daemon's answer while a callback is still busy. The value returned here
    // becomes the last field of ACTION_RESP.
    recorder.on_action = [](const ActionCall &call) {
        if (call.action == "SetTarget")
            return UpnpapiSetVar(call.device, "SwitchPower", "Status", call.args.at(0).second.c_str());
        return 0;
    };
    daemon().set_device_strings({"127.0.0.1:0", "user", "", "", "", ""});
    UpnpapiDevice *light = nullptr;
    ASSERT_EQ(UpnpapiAddDeviceEx("uuid:light:1", "urn:BinaryLight:1", "extra", CallbackRecorder::action, &recorder, 1,
                                 10, &light, 7),
              UPNPAPI_OK);
    auto adddev = daemon().wait_for_keyword("ADDDEV");
    ASSERT_TRUE(adddev);
    // The colons of the identifier are escaped while those of the registration text travel as they
    // are. Field 2 is the request number, 0 for this first request, and field 3 is the 7 passed
    // last.
    EXPECT_EQ(adddev->front().text, "ADDDEV:uuid\\:light\\:1:0:7:urn:BinaryLight:1:extra:");

    ASSERT_EQ(daemon().send_action(kApp, "uuid\\:light\\:1", "40", "SetTarget", {{"newTargetValue", "1"}}), 0);
    auto answer = daemon().wait_for_keyword("ACTION_RESP");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->front().text, "ACTION_RESP:uuid\\:light\\:1:40:0");
    // No wait is needed: the callback sets the variable before it returns, and the answer already
    // seen goes out after that.
    EXPECT_EQ(daemon().var("SwitchPower", "Status"), "1");

    char value[16] = "";
    EXPECT_EQ(UpnpapiGetVar(light, "SwitchPower", "Status", value, sizeof value), UPNPAPI_OK);
    EXPECT_STREQ(value, "1");

    ASSERT_EQ(daemon().send_devdown(kApp, "uuid\\:light\\:1"), 0);
    // Two calls in total: SetTarget from above, then the removal, which reaches the same callback
    // as an action named DEVICEDOWN.
    auto calls = recorder.wait_actions(2);
    ASSERT_TRUE(calls);
    EXPECT_EQ((*calls)[1].action, "DEVICEDOWN");
    ASSERT_TRUE(daemon().wait_for([](const Datagram &d) { return d.text == "ACTION_RESP:0:0:0"; }));
    // The device goes away some time after the answer to DEVICEDOWN, so its handle is probed until
    // the library no longer accepts it. 100 rounds of 10 ms bound the wait at about a second.
    for (int i = 0; i < 100 && UpnpapiSetInfocbFunc(light, nullptr) == UPNPAPI_OK; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(UpnpapiRemoveDevice(light), UPNPAPI_ERR_FAILED) << "already destroyed";
}

TEST_F(Devices, RegistrationWireTextsOfTheThreeVariants) {
    UpnpapiDevice *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("a", "text", nullptr, nullptr, nullptr, 0, 0, &a), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiAddDeviceEx("b", "text", "x", nullptr, nullptr, 0, 0, &b, 4294967295u), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiAddDeviceEx2("c", "text", "x", nullptr, nullptr, nullptr, 0, 0, &c, 4294967295u), UPNPAPI_OK);
    // The last variant takes a list, which the library rewrites in place; the list stays the
    // caller's to free.
    stringlist *list = nullptr;
    for (const char *e : {"plain", "a#b", "c:d", "e\\f"}) stringlist_append_string(&list, e);
    ASSERT_EQ(UpnpapiAddDeviceEx2("d", "text", "", list, nullptr, nullptr, 0, 0, &d, 1), UPNPAPI_OK);
    auto sent = daemon().wait_for_keyword("ADDDEV", 4);
    ASSERT_TRUE(sent);
    // Drops the keyword, the identifier and the request number, which differ between calls.
    // "ADDDEV:" has 7 characters and the colon after the identifier is one more, so the search
    // starts at the number and stops at the colon behind it.
    auto tail = [](const Datagram &g) { return g.text.substr(g.text.find(':', 8 + g.field(1).size())); };
    // The variant without the last number sends 0 for it, and the missing optional text and list
    // leave two empty fields.
    EXPECT_EQ(tail((*sent)[0]), ":0:text::");
    EXPECT_EQ(tail((*sent)[1]), ":4294967295:text:x:");
    EXPECT_EQ(tail((*sent)[2]), tail((*sent)[1])) << "a null list sends what the variant without one sends";
    // Elements are joined by "#" and escaped in two layers: first "#" and the backslash within an
    // element, then the backslash and ":" for the datagram. So a#b gains one backslash, which the
    // second layer doubles, and the single backslash of e\f ends up as four.
    EXPECT_EQ((*sent)[3].raw_field(6), "plain#a\\\\#b#c\\:d#e\\\\\\\\f");
    // The caller's elements now hold new, escaped texts.
    std::vector<std::string> texts;
    for (const stringlist *e = list; e; e = e->next) texts.push_back(e->text);
    EXPECT_EQ(texts, (std::vector<std::string>{"plain", "a\\\\#b", "c\\:d", "e\\\\\\\\f"}));
    stringlist_free(&list);
    for (UpnpapiDevice *dev : {a, b, c, d}) EXPECT_EQ(UpnpapiRemoveDevice(dev), UPNPAPI_OK);
    auto removes = daemon().wait_for_keyword("REMOVEDEV", 4);
    ASSERT_TRUE(removes);
    EXPECT_EQ(removes->front().text.substr(0, 12), "REMOVEDEV:a:");
}

TEST_F(Devices, ArgumentChecksComeFirstAndChangeNothing) {
    // A value that is neither null nor a real handle, so that a refused call writing null or
    // anything else to the result would show. It is never dereferenced.
    UpnpapiDevice *device = reinterpret_cast<UpnpapiDevice *>(this);
    UpnpapiDevice *const untouched = device;
    struct Case {
        const char *what;
        const char *id;
        const char *text;
        // Milliseconds, multiplied by 1000 for microseconds. INT32_MAX / 1000 + 1 is 2147484,
        // which gives 2147484000 and passes INT32_MAX, 2147483647, by a little.
        int32_t delay;
        UpnpapiDevice **out;
        int result;
    };
    const Case cases[] = {
        {"no identifier", nullptr, "t", 0, &device, UPNPAPI_ERR_PARAM},
        {"no registration text", "id", nullptr, 0, &device, UPNPAPI_ERR_PARAM},
        {"no place for the handle", "id", "t", 0, nullptr, UPNPAPI_ERR_PARAM},
        {"delay beyond 32 bits of microseconds", "id", "t", INT32_MAX / 1000 + 1, &device, UPNPAPI_ERR_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UpnpapiAddDevice(c.id, c.text, nullptr, nullptr, nullptr, 0, c.delay, c.out), c.result);
        EXPECT_EQ(device, untouched);
    }
    // Counts datagrams of any keyword: the refused calls must not have reached the daemon at all.
    EXPECT_EQ(daemon().count(), 0u);
    EXPECT_EQ(UpnpapiRemoveDevice(nullptr), UPNPAPI_ERR_PARAM);
    UpnpapiDevice *ok = nullptr;
    ASSERT_EQ(UpnpapiAddDevice(std::string(31, 'i').c_str(), "", "", nullptr, nullptr, 0, 0, &ok), UPNPAPI_OK)
        << "31 characters and an empty text are fine";
    EXPECT_EQ(UpnpapiRemoveDevice(ok), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiAddDevice("id", "t", nullptr, nullptr, nullptr, 0, -1, &ok), UPNPAPI_OK)
        << "a negative delay is no delay";
    EXPECT_EQ(UpnpapiRemoveDevice(ok), UPNPAPI_OK);
}

// An identifier longer than a record keeps (a UDN has 41 characters) is
// registered cut to 31 characters of its escaped form, and that form is
// what the daemon gets, what its messages find and what the duplicate
// check compares. A cut never leaves half an escape.
TEST_F(Devices, ALongIdentifierIsCutAndKnownByItsCutForm) {
    struct Case {
        const char *what;
        std::string id;
        // For the UDN, the first 30 characters become 31 once the colon is escaped, so whatever
        // follows them is cut off and the two identifiers collide.
        std::string duplicate;  // another identifier of the same cut form
        // In the second row the escaped colon would take places 31 and 32. Its backslash alone
        // would fit, so the whole escape is dropped and 30 characters remain.
        std::string sent;       // field 1 of the registration, as it travels
    };
    const std::string udn = "uuid:2fac1234-31f8-11b4-a222-08002b34c003";
    const Case cases[] = {
        {"a UDN", udn, udn.substr(0, 30) + "ffff", "uuid\\:2fac1234-31f8-11b4-a222-0"},
        {"an escape across the cut", std::string(30, 'i') + ":x", std::string(30, 'i') + ":y", std::string(30, 'i')},
        {"32 characters", std::string(32, 'i'), std::string(31, 'i') + "j", std::string(31, 'i')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CallbackRecorder recorder;
        UpnpapiDevice *device = nullptr;
        // Cleared so that the wait below cannot be met by the registration of the previous row.
        daemon().clear();
        ASSERT_EQ(UpnpapiAddDevice(c.id.c_str(), "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device),
                  UPNPAPI_OK);
        auto registration = daemon().wait_for_keyword("ADDDEV");
        ASSERT_TRUE(registration);
        // The raw field keeps its escapes, which is the form the expected text is written in.
        EXPECT_EQ(registration->front().raw_field(1), c.sent);
        UpnpapiDevice *second = nullptr;
        daemon().clear();
        EXPECT_EQ(UpnpapiAddDevice(c.duplicate.c_str(), "reg", nullptr, nullptr, nullptr, 0, 0, &second),
                  UPNPAPI_ERR_FAILED);
        EXPECT_EQ(daemon().count(), 0u) << "a duplicate sends nothing";
        // Addresses the action by the cut form, as the daemon would, since that is the identifier
        // it was given. Finding the device by the full identifier would lose this message.
        daemon().send(kApp, TestDaemon::action_text(c.sent, "5", "Hello"));
        EXPECT_TRUE(recorder.wait_actions(1)) << "the daemon's message for the cut form did not arrive";
        EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    }
}

TEST_F(Devices, DuplicatesAreRefusedByTheirEscapedIdentifier) {
    UpnpapiDevice *first = add_device("a:b");
    // Identifiers are compared with regard to letter case, so this one is no duplicate of the
    // first; both removals below must succeed.
    UpnpapiDevice *other_case = add_device("A:b");
    daemon().clear();
    UpnpapiDevice *again = nullptr;
    EXPECT_EQ(UpnpapiAddDevice("a:b", "reg", nullptr, nullptr, nullptr, 0, 0, &again), UPNPAPI_ERR_FAILED);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(daemon().count(), 0u) << "a duplicate sends nothing";
    EXPECT_EQ(UpnpapiRemoveDevice(first), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(other_case), UPNPAPI_OK);
}

TEST_F(Devices, ConcurrentRegistrationsOfOneIdentifierHaveOneWinner) {
    constexpr int kThreads = 8;
    std::atomic<int> wins{0};
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates under them. The handles are read after the joins.
    std::vector<UpnpapiDevice *> handles(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            if (UpnpapiAddDevice("same", "reg", nullptr, nullptr, nullptr, 0, 0, &handles[i]) == UPNPAPI_OK) ++wins;
        });
    for (auto &t : threads) t.join();
    // Checking for a duplicate and entering the new device must be one step. If two threads could
    // both pass the check first, both would win.
    EXPECT_EQ(wins.load(), 1);
    for (UpnpapiDevice *h : handles) {
        // The losers' elements stay null, so just the winner's device is removed.
        if (h) {
            EXPECT_EQ(UpnpapiRemoveDevice(h), UPNPAPI_OK);
        }
    }
}

TEST_F(Devices, TimedOutAttemptsAreRepeatedWithNewNumbersThenGiveUp) {
    silence("ADDDEV");
    UpnpapiDevice *device = nullptr;
    const auto start = Clock::now();
    // 2 retries mean three attempts in all, 100 ms being the delay. The nine seconds demanded
    // below leave each attempt roughly three seconds of waiting for an answer.
    EXPECT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 2, 100, &device), UPNPAPI_ERR_TIMEOUT);
    EXPECT_GT(Clock::now() - start, 9s);
    EXPECT_EQ(device, nullptr);
    // The call has returned, so the attempts are already sent and a short wait is enough.
    auto sent = daemon().wait_for_keyword("ADDDEV", 3, 100ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ(daemon().count("ADDDEV"), 3u);
    EXPECT_NE((*sent)[0].field(2), (*sent)[1].field(2));
    EXPECT_NE((*sent)[1].field(2), (*sent)[2].field(2));
    // "ADDDEV:dev:" has 11 characters, so the search starts at the request number and the
    // comparison begins behind it, leaving out the one field that has to differ.
    EXPECT_EQ((*sent)[0].text.substr((*sent)[0].text.find(':', 11)),
              (*sent)[2].text.substr((*sent)[2].text.find(':', 11)))
        << "every attempt carries the same payload";
    // Nothing is left: the identifier can be registered at once.
    daemon().set_handler(nullptr);
    device = add_device("dev");
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Devices, NegativeRetriesSendNothingAndARefusalEndsTheAttempts) {
    UpnpapiDevice *device = nullptr;
    // Attempts number one more than the retries, so -1 gives none. The result is then a timeout
    // although nothing was sent or waited for.
    EXPECT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, -1, 0, &device), UPNPAPI_ERR_TIMEOUT);
    EXPECT_EQ(daemon().count(), 0u);
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "ADDDEV") return Answer::with_code(3);
        return std::nullopt;
    });
    // 50 retries are allowed, yet the first answer with a code other than 0 is final: repeating is
    // for missing answers.
    EXPECT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 50, 0, &device), UPNPAPI_ERR_FAILED);
    EXPECT_EQ(daemon().count("ADDDEV"), 1u) << "a refusal is not tried again";
    EXPECT_EQ(device, nullptr);
}

TEST_F(Devices, RemovalWithoutAnswerStillDestroysTheDevice) {
    UpnpapiDevice *device = add_device("dev");
    // Set after the registration and for removals alone, so that the device exists and just its
    // goodbye stays unanswered.
    silence("REMOVEDEV");
    // The timeout reports what the daemon did not confirm; the handle is gone all the same and
    // must not be used again.
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_ERR_TIMEOUT);
    daemon().set_handler(nullptr);
    UpnpapiDevice *again = add_device("dev");
    EXPECT_NE(again, nullptr) << "the identifier is free again";
    EXPECT_EQ(UpnpapiRemoveDevice(again), UPNPAPI_OK);
}

TEST_F(Devices, SetVarSendsEscapedFieldsAndAnEmptyServiceWhenNoneIsGiven) {
    UpnpapiDevice *device = add_device("dev");
    daemon().clear();
    EXPECT_EQ(UpnpapiSetVar(device, nullptr, "Var", "a:b"), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetVar(device, "s:1", "V\\ar", ""), UPNPAPI_OK);
    auto sent = daemon().wait_for_keyword("SETVAR", 2);
    ASSERT_TRUE(sent);
    // "SETVAR:dev:" has 11 characters, so this skips the request number and the colon behind it,
    // leaving service, variable and value.
    auto payload = [](const Datagram &d) { return d.text.substr(d.text.find(':', 11) + 1); };
    // The leading colon closes the empty service field. The field must be sent even when no
    // service is given, or the variable would move into its place.
    EXPECT_EQ(payload((*sent)[0]), ":Var:a\\:b");
    EXPECT_EQ(payload((*sent)[1]), "s\\:1:V\\\\ar:");

    // A text with no escaped copy that fits is refused, never stored as an
    // empty value in its place.
    const std::string huge(8192, 'h'), colons(4100, ':');
    daemon().clear();
    char value[16] = "untouched";
    // The 8192 letters need no escaping and are too long by themselves; the 4100 colons in the
    // next calls fit plain but double to 8200 characters.
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "Var", huge.c_str()), UPNPAPI_ERR_TOO_LONG);
    EXPECT_EQ(UpnpapiSetVar(device, colons.c_str(), "Var", "1"), UPNPAPI_ERR_TOO_LONG);
    EXPECT_EQ(UpnpapiGetVar(device, "svc", colons.c_str(), value, sizeof value), UPNPAPI_ERR_TOO_LONG);
    EXPECT_STREQ(value, "untouched");
    EXPECT_EQ(daemon().count(), 0u);
    // A null service is allowed, as above, but a null variable, value or device is an argument
    // error.
    EXPECT_EQ(UpnpapiSetVar(device, "svc", nullptr, "1"), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "Var", nullptr), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiSetVar(nullptr, "svc", "Var", "1"), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Devices, GetVarCopiesOnlyAMatchingAnswerWithinTheBuffer) {
    UpnpapiDevice *device = add_device("dev");
    struct Case {
        const char *what;
        const char *service;             // asked
        // Sent in wire form, so a colon within a field is written here with its escape; the
        // expected text is the plain one.
        std::vector<std::string> reply;  // service, variable, value as the daemon answers
        // Room for the text and its NUL, so at most size - 1 characters are copied: size 5 turns
        // 12345 into 1234. No row may exceed the 16 bytes of the buffer below.
        uint32_t size;
        const char *expected;  // the buffer afterwards ("old" when untouched)
    };
    const Case cases[] = {
        {"match", "svc", {"svc", "Var", "12345"}, 16, "12345"},
        {"letter case is ignored", "SVC", {"svc", "var", "on"}, 16, "on"},
        {"cut to size - 1", "svc", {"svc", "Var", "12345"}, 5, "1234"},
        {"size 6 holds five and the NUL", "svc", {"svc", "Var", "12345"}, 6, "12345"},
        {"size 1 gives the empty text", "svc", {"svc", "Var", "12345"}, 1, ""},
        {"size 0 copies nothing", "svc", {"svc", "Var", "12345"}, 0, "old"},
        {"another service", "svc", {"other", "Var", "1"}, 16, "old"},
        {"another variable", "svc", {"svc", "Other", "1"}, 16, "old"},
        {"no service asked: the answered service's value", nullptr, {"svc", "Var", "1"}, 16, "1"},
        {"no service asked, another variable", nullptr, {"svc", "Other", "1"}, 16, "old"},
        {"a colon travels escaped and matches plain", "s:1", {"s\\:1", "Var", "a\\:b"}, 16, "a:b"},
        {"a missing value reads as the empty text", "svc", {"svc", "Var"}, 16, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Captures the row by reference. The rows live until the end of the test, so the handler
        // of the last one stays valid until it is taken off after the loop.
        daemon().set_handler([&](const Datagram &d) -> std::optional<Answer> {
            if (d.keyword != "GETVAR") return std::nullopt;
            return Answer().fields(c.reply);
        });
        char buffer[16] = "old";
        // An answer for another service or variable still counts as success. A caller can tell
        // that nothing was copied just by the buffer being unchanged.
        EXPECT_EQ(UpnpapiGetVar(device, c.service, "Var", buffer, c.size), UPNPAPI_OK);
        EXPECT_STREQ(buffer, c.expected);
    }
    daemon().set_handler(nullptr);
    // Without a buffer the request is still made and succeeds, whatever the size says; a missing
    // variable name is what gets refused.
    EXPECT_EQ(UpnpapiGetVar(device, "svc", "Var", nullptr, 16), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiGetVar(device, "svc", nullptr, nullptr, 0), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

TEST_F(Devices, WithoutAnswersTheVariableCallsTimeOut) {
    UpnpapiDevice *device = add_device("dev");
    // A handler of its own, because silence() covers a single keyword and two must go unanswered
    // here. Other requests are left alone.
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "SETVAR" || d.keyword == "GETVAR") return Answer::none();
        return std::nullopt;
    });
    char buffer[8] = "old";
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "Var", "1"), UPNPAPI_ERR_TIMEOUT);
    EXPECT_EQ(UpnpapiGetVar(device, "svc", "Var", buffer, sizeof buffer), UPNPAPI_ERR_TIMEOUT);
    // A timeout must not clear the caller's buffer, so a value from before survives the failed
    // read.
    EXPECT_STREQ(buffer, "old");
    daemon().set_handler(nullptr);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

}  // namespace
