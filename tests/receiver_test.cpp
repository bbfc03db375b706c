// The handling of one datagram from the daemon, driven directly with the
// bytes the receiver thread would read.
#include "api/api.h"
#include "dispatch/dispatch.h"
#include "library_fixture.h"
#include "registry_fixture.h"
#include "registry/registry.h"
#include "registry_support.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using upnpapi_test::LeakCheck;

// Sender path that the tests pass for a datagram that must be heard. The same text from another
// path, or from a null sender, is ignored.
constexpr const char *kDaemon = "/var/tmp/me_upnpd.ctl";

// Nothing here calls this callback. That it is set is what lets an ACTION be queued for the
// device; the device "mute" below has none and its ACTION is dropped.
int32_t no_action(void *, UpnpapiDevice *, const char *, const char *, const char *, const char *, int, ActionArg *) {
    return 0;
}

class Receiver : public upnpapi_test::RegistryTest {
protected:
    Receiver() : RegistryTest("rxtest") {}
    void SetUp() override {
        RegistryTest::SetUp();
        device_ = upnpapi_test::listed_device("dev", "t", "", no_action, nullptr);
        ASSERT_NE(device_, nullptr);
    }

    // Delivers text framed as the daemon frames it, from `sender`.
    static void deliver(const std::string &text, const char *sender = kDaemon, unsigned char marker = 0x80) {
        // Builds the marker byte, the text and a terminating NUL, so the 19 characters of
        // "SETVAR_RESP:dev:1:0" become a datagram of 21 bytes.
        std::vector<unsigned char> bytes(1, marker);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back('\0');
        deliver_raw(bytes, sender);
    }
    static void deliver_raw(std::vector<unsigned char> bytes, const char *sender = kDaemon) {
        // Past the datagram lie bytes of earlier ones, as in the receiver's
        // buffer, which is not cleared between datagrams.
        std::vector<unsigned char> buffer(kMaxMessage, 'z');
        // The bytes must not exceed kMaxMessage, the size of the buffer. Only their own count is
        // passed on as the length, so a read past the datagram would bring stray 'z' characters
        // into a code or value.
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        dispatch_datagram(buffer.data(), static_cast<ssize_t>(bytes.size()), sender);
    }

    // The reply state of the entry `seq`: -1 not done, else its code.
    int code_of(uint32_t seq, std::vector<std::string> *values = nullptr) {
        // Polling leaves the entry in place, so a test may ask repeatedly for one number. A reply
        // with code -1 would look the same as an entry not done, so the cases avoid that code.
        int32_t code = 0;
        stringlist *list = nullptr;
        // The list is asked for only when the caller wants values. The poll hands out a list that
        // belongs to the caller, hence the free below. Values are appended, so a caller that
        // reuses its vector must clear it first.
        if (!upnpapi_test::poll_pending(device_, seq, &code, values ? &list : nullptr)) return -1;
        for (const stringlist *e = list; e; e = e->next) values->push_back(e->text);
        stringlist_free(&list);
        return code;
    }
    bool down() {
        bool is_down = false;
        upnpapi_test::with_listed(device_, [&](const UpnpapiDevice &d) { is_down = d.device_down != kDeviceUp; });
        return is_down;
    }
    std::vector<std::string> device_strings() {
        std::vector<std::string> strings;
        upnpapi_test::with_listed(device_, [&](const UpnpapiDevice &d) {
            // An unset string shows as "<null>", which keeps it apart from one that is set but
            // empty.
            for (const char *s : d.device_strings) strings.push_back(s ? s : "<null>");
        });
        return strings;
    }

    UpnpapiDevice *device_ = nullptr;
};

TEST_F(Receiver, RepliesCompleteTheirRequestWhateverTheKeywordsCase) {
    struct Case {
        const char *text;
        uint32_t seq;
        int code;
    };
    // Besides the keyword's case, the rows cover the edges of the numbers: an empty code reads as
    // 0, a negative one is kept, 4294967295 is the largest 32-bit request number, and 99999999999
    // is held at INT32_MAX instead of wrapping.
    const Case cases[] = {
        {"SETVAR_RESP:dev:1:0", 1, 0},
        {"setvar_resp:dev:2:5", 2, 5},
        {"ReMoveDev_Resp:dev:3:2", 3, 2},
        {"SETINFO_RESP:dev:4:", 4, 0},
        {"SETINFO_RESP:dev:5:-3", 5, -3},
        {"SETVAR_RESP:dev:4294967295:0", 4294967295u, 0},
        {"SETVAR_RESP:dev:6:99999999999", 6, INT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The entry must exist before the reply is delivered, since a reply completes an entry
        // that is already waiting and does not create one.
        ASSERT_TRUE(upnpapi_test::add_pending(device_, c.seq));
        deliver(c.text);
        EXPECT_EQ(code_of(c.seq), c.code);
        registry_remove_pending(device_, c.seq);
    }
}

TEST_F(Receiver, WhatIsNotAReplyToThisRequestLeavesItWaiting) {
    ASSERT_TRUE(upnpapi_test::add_pending(device_, 7));
    const char *ignored[] = {
        "SETVAR_RESP:dev:8:0",    // another number
        "SETVAR_RESP:other:7:0",  // another device
        "SETVAR_RESP:DEV:7:0",    // identifiers are case-sensitive
        "SETVAR_RESPX:dev:7:0",   // no keyword matches
        "SETVAR:dev:7:0",         // a request, not a reply
        "",                       // no text at all
    };
    // One entry serves for the whole test. That the last delivery completes it shows that the
    // earlier ones failed for their own reasons and not because the entry could not be completed.
    for (const char *text : ignored) {
        SCOPED_TRACE(text);
        deliver(text);
        EXPECT_EQ(code_of(7), -1);
    }
    deliver("SETVAR_RESP:dev:7:0", "/var/tmp/me_other.ctl");
    EXPECT_EQ(code_of(7), -1) << "only the daemon's socket is heard";
    deliver("SETVAR_RESP:dev:7:0", nullptr);
    EXPECT_EQ(code_of(7), -1) << "an unnamed sender is not the daemon";
    deliver("SETVAR_RESP:dev:7:0", kDaemon, 0x00);
    EXPECT_EQ(code_of(7), 0) << "the first byte is not looked at";
}

TEST_F(Receiver, FramingEdgesAreDroppedOrCutAsReceived) {
    ASSERT_TRUE(upnpapi_test::add_pending(device_, 1));
    // A length of zero, and then a marker with nothing behind it, must both leave the entry
    // waiting.
    deliver_raw({});
    deliver_raw({0x80});
    EXPECT_EQ(code_of(1), -1);
    // Without a terminator the last byte read gives way to one: "...:12" reads "...:1".
    const std::string text = "SETVAR_RESP:dev:1:12";
    std::vector<unsigned char> bytes(1, 0x80);
    bytes.insert(bytes.end(), text.begin(), text.end());
    deliver_raw(bytes);
    EXPECT_EQ(code_of(1), 1);
}

TEST_F(Receiver, AFullSizeDatagramWithoutTerminatorLosesOnlyItsLastCharacter) {
    ASSERT_TRUE(upnpapi_test::add_pending(device_, 1));
    std::string text = "GETVAR_RESP:dev:1:0:svc:var:";
    text += std::string(kMaxMessage - 1 - text.size(), 'v');  // 8191 characters after the marker
    std::vector<unsigned char> bytes(1, 0x80);
    bytes.insert(bytes.end(), text.begin(), text.end());
    ASSERT_EQ(bytes.size(), kMaxMessage);
    // The datagram fills the buffer to its last byte, so a terminator has no place after it and
    // must overwrite the final 'v'.
    deliver_raw(bytes);
    std::vector<std::string> values;
    EXPECT_EQ(code_of(1, &values), 0);
    ASSERT_EQ(values.size(), 3u);
    // The prefix has 28 characters, so 8191 - 28 = 8163 'v' characters are sent and 8162 arrive.
    EXPECT_EQ(values[2].size(), text.size() - std::string("GETVAR_RESP:dev:1:0:svc:var:").size() - 1);
}

TEST_F(Receiver, GetVarRepliesAlwaysCarryThreeValues) {
    ASSERT_TRUE(upnpapi_test::add_pending(device_, 1));
    // The reply stops after the service, and the two missing values are filled in as empty
    // strings.
    deliver("GETVAR_RESP:dev:1:0:svc");
    std::vector<std::string> values;
    EXPECT_EQ(code_of(1, &values), 0);
    EXPECT_EQ(values, (std::vector<std::string>{"svc", "", ""}));

    ASSERT_TRUE(upnpapi_test::add_pending(device_, 2));
    // On the wire the fields are s\:1, v and a\:b\\c. An escaped colon does not split a field, and
    // the field after the third value is dropped.
    deliver("GETVAR_RESP:dev:2:0:s\\:1:v:a\\:b\\\\c:ignored");
    values.clear();
    EXPECT_EQ(code_of(2, &values), 0);
    EXPECT_EQ(values, (std::vector<std::string>{"s:1", "v", "a:b\\c"})) << "values arrive plain";
}

TEST_F(Receiver, RegistrationRepliesStoreTheirNonEmptyDeviceStrings) {
    ASSERT_TRUE(upnpapi_test::add_pending(device_, 1));
    // The fields after the code go to the six strings by position. The second and fifth are empty,
    // so those strings stay null.
    deliver("ADDDEV_RESP:dev:1:0:one::three:four::six");
    EXPECT_EQ(code_of(1), 0);
    EXPECT_EQ(device_strings(), (std::vector<std::string>{"one", "<null>", "three", "four", "<null>", "six"}));
    // A late reply of an earlier attempt replaces what it carries, even
    // though no request waits for it.
    deliver("ADDDEV_RESP:dev:0:0:ONE:two");
    EXPECT_EQ(device_strings(), (std::vector<std::string>{"ONE", "two", "three", "four", "<null>", "six"}));
}

TEST_F(Receiver, DeviceDownMarksOnlyTheNamedListedDevice) {
    deliver("DEVDOWN:nobody");
    deliver("DEVDOWN:dev", "/var/tmp/me_other.ctl");
    EXPECT_FALSE(down());
    // The keyword matches in lower case too, and the fields after the identifier do not matter.
    deliver("devdown:dev:extra:fields");
    EXPECT_TRUE(down());
}

TEST_F(Receiver, EscapedIdentifiersAreFoundInTheirEscapedForm) {
    UpnpapiDevice *colon = upnpapi_test::listed_device("a\\:b", "t", "", no_action, nullptr);
    ASSERT_NE(colon, nullptr);
    ASSERT_TRUE(upnpapi_test::add_pending(colon, 1));
    // The identifier is compared as it stands on the wire, backslash included, with the registered
    // one. Unescaping it to "a:b" first would find no device.
    deliver("SETVAR_RESP:a\\:b:1:0");
    int32_t code = -1;
    EXPECT_TRUE(upnpapi_test::poll_pending(colon, 1, &code, nullptr));
    EXPECT_EQ(code, 0);
}

TEST_F(Receiver, MessagesAreQueuedOnlyForDevicesThatCanTakeThem) {
    UpnpapiDevice *mute = upnpapi_test::listed_device("mute", "t", "", nullptr, nullptr);
    deliver("ACTION:mute:1:a:b:c:d:Act");
    deliver("SETINFOP:mute:2:hello");
    deliver("ACTION:dev:3:a:b:c:d:Act");
    // The two messages for "mute" differ only in what they need: the info is the sole entry of the
    // queue, so the ACTION sent before it was dropped.
    upnpapi_test::with_listed(mute, [](const UpnpapiDevice &d) {
        ASSERT_NE(d.events, nullptr) << "an info is queued without an info callback";
        EXPECT_EQ(d.events->kind, kEventInfo);
        EXPECT_EQ(d.events->next, nullptr) << "an action needs an action callback";
    });
    // Nobody takes this action from the queue; destroying the device in TearDown frees it.
    upnpapi_test::with_listed(device_, [](const UpnpapiDevice &d) {
        ASSERT_NE(d.events, nullptr);
        EXPECT_EQ(upnpapi_test::joined(d.events->fields), "ACTION:dev:3:a:b:c:d:Act");
    });
}

TEST(ReceiverAnswers, ACodeTwoAnswerThatDoesNotFitIsNotSentCut) {
    // Stands outside the block so that the library is shut down and the test daemon destroyed
    // before the blocks are checked.
    LeakCheck leaks;
    {
        upnpapi_test::TestDaemon daemon;
        testing::internal::CaptureStdout();
        ASSERT_EQ(upnpapi_init("rxanswer"), UPNPAPI_OK);
        testing::internal::GetCapturedStdout();
        auto deliver = [](const std::string &text) {
            std::vector<unsigned char> buffer(kMaxMessage, 'z');  // stale bytes past the datagram
            buffer[0] = 0x80;
            std::copy(text.begin(), text.end(), buffer.begin() + 1);
            // The length counts the marker and one byte after the text. That byte is still a 'z'
            // and gives way to the terminator, so the text arrives whole. The long request has 14
            // + 8176 = 8190 characters and so fills the buffer exactly; its answer would be 7
            // characters longer, 8197.
            dispatch_datagram(buffer.data(), static_cast<ssize_t>(text.size() + 2), kDaemon);
        };
        // No device "nobody": each gets code 2 at once, as long as it fits.
        // "ACTION_RESP" and ":2" make this one five characters too long.
        deliver("ACTION:nobody:" + std::string(8176, '7'));
        // The short request goes through the same path and is answered, so the silence about the
        // long one is not due to a dead connection.
        deliver("ACTION:nobody:42");
        EXPECT_TRUE(
            daemon.wait_for([](const upnpapi_test::Datagram &d) { return d.text == "ACTION_RESP:nobody:42:2"; }));
        upnpapi_deinit();
        EXPECT_EQ(daemon.count("ACTION_RESP"), 1u) << "the answer to the long number went out cut";
    }
    leaks.expect_clean();
}

// The dispatcher's send path takes at most 8192 bytes of text (the
// terminator included); one more is refused and nothing goes out.
TEST(SendReply, SendsUpTo8192BytesAndRefusesOneMore) {
    LeakCheck leaks;
    {
        upnpapi_test::TestDaemon daemon;
        testing::internal::CaptureStdout();
        ASSERT_EQ(upnpapi_init("rxreply"), UPNPAPI_OK);
        testing::internal::GetCapturedStdout();
        // The prefix "SETINFO_RESP:dev:1:" has 19 characters. With 8172 zeros the text has 8191,
        // and its terminator makes 8192 bytes.
        const std::string fits = "SETINFO_RESP:dev:1:" + std::string(8192 - 1 - 19, '0');
        const std::string over = fits + "0";
        // The length handed over includes the terminator, hence size() + 1. The second text comes
        // to 8193 bytes and is refused.
        EXPECT_EQ(wire_send_answer(fits.c_str(), fits.size() + 1), 0);
        EXPECT_EQ(wire_send_answer(over.c_str(), over.size() + 1), UPNPAPI_ERR_TOO_LONG);
        auto sent = daemon.wait_for_keyword("SETINFO_RESP");
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->front().length, 8193u) << "the marker and 8192 bytes";
        upnpapi_deinit();
        // Counted after the shutdown but while the daemon still exists, so the one datagram seen
        // is the text that fits.
        EXPECT_EQ(daemon.count("SETINFO_RESP"), 1u) << "the text one byte too long went out";
    }
    leaks.expect_clean();
}

}  // namespace
