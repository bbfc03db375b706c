// What the action callback receives for a given message text.
#include "callback_recorder.h"
#include "dispatch/dispatch.h"
#include "library_fixture.h"
#include "registry/registry.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace upnpapi_test;
using Args = std::vector<std::pair<std::string, std::string>>;

std::optional<ActionCall> dispatch(const char *text) {
    CallbackRecorder recorder;
    dispatch_action(MessageFields(text), CallbackRecorder::action, &recorder, nullptr);
    auto calls = recorder.actions();
    if (calls.empty()) return std::nullopt;
    return calls.front();
}

TEST(ActionDispatch, ArgumentsArePairedFromTheEighthField) {
    struct Case {
        const char *text;
        Args args;
    };
    const Case cases[] = {
        {"ACTION:d:1:f3:f4:f5:f6:Act", {}},
        {"ACTION:d:1:f3:f4:f5:f6:Act:lone", {}},
        {"ACTION:d:1:f3:f4:f5:f6:Act:n1:v1", {{"n1", "v1"}}},
        {"ACTION:d:1:f3:f4:f5:f6:Act:n1:v1:lone", {{"n1", "v1"}}},
        {"ACTION:d:1:f3:f4:f5:f6:Act:n1:v1:n2:v2:n3:v3", {{"n1", "v1"}, {"n2", "v2"}, {"n3", "v3"}}},
        {"ACTION:d:1:f3:f4:f5:f6:Act:n1::n2:", {{"n1", ""}, {"n2", ""}}},
        {"ACTION:d:1:f3:f4:f5:f6:Act:n\\:1:v\\:1", {{"n:1", "v:1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto call = dispatch(c.text);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->args, c.args);
        EXPECT_EQ(call->arg_count, static_cast<int>(c.args.size()));
        EXPECT_EQ(call->field3, "f3");
        EXPECT_EQ(call->field5, "f5");
        EXPECT_EQ(call->field6, "f6");
        EXPECT_EQ(call->action, "Act");
    }
}

// The last call of a device the daemon took down is made from constants:
// it reaches the application even when no allocation succeeds.
TEST(ActionDispatch, TheDeviceDownCallNeedsNoMemory) {
    CallbackRecorder recorder;
    slab_fail_after(0, 1000);
    dispatch_device_down(CallbackRecorder::action, &recorder, nullptr);
    slab_fail_after(0, 0);
    auto calls = recorder.actions();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, "DEVICEDOWN");
    EXPECT_EQ(calls[0].field3, "0.0.0.0");
    EXPECT_EQ(calls[0].field5, "0.0.0.0");
    EXPECT_EQ(calls[0].field6, "0");
    EXPECT_EQ(calls[0].arg_count, 0);
}

TEST(ActionDispatch, MissingFieldsReachTheCallbackAsNull) {
    auto bare = dispatch("ACTION");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->field3);
    EXPECT_FALSE(bare->action);
    EXPECT_EQ(bare->arg_count, 0);
    auto short_one = dispatch("ACTION:d:1:only3");
    ASSERT_TRUE(short_one);
    EXPECT_EQ(short_one->field3, "only3");
    EXPECT_FALSE(short_one->field5);
}

TEST(ActionDispatch, NothingToSplitCallsNothing) {
    EXPECT_FALSE(dispatch(nullptr));
    EXPECT_FALSE(dispatch(""));
}

TEST(ActionDispatch, ArgumentListsAreFreedAndShortenedWhenMemoryRunsOut) {
    LeakCheck leaks;
    // The split takes 24 blocks (12 elements); the first argument element
    // follows (its texts are the split's); the second element fails.
    slab_fail_after(24 + 1, 1);
    auto call = dispatch("ACTION:d:1:f3:f4:f5:f6:Act:n1:v1:n2:v2");
    slab_fail_after(0, 0);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args, (Args{{"n1", "v1"}}));
    EXPECT_EQ(call->arg_count, 1);
    leaks.expect_clean();
}

// An answer is formatted whole or not at all: the last byte of the buffer
// is the NUL's, and one character more gives nothing to send.
TEST(DispatchAnswer, FormatsWholeUpToTheLastByteAndNothingBeyond) {
    struct Case {
        size_t number_length;
        size_t expected;  // length to send, NUL included; 0 for nothing
    };
    const std::string fixed = "ACTION_RESP:d::0";  // the answer without its number
    const Case cases[] = {
        {kAnswerSize - 1 - fixed.size(), kAnswerSize},
        {kAnswerSize - fixed.size(), 0},
        {kMaxMessage, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number_length);
        const std::string number(c.number_length, '7');
        char answer[kAnswerSize];
        EXPECT_EQ(wire_format_answer(answer, sizeof answer, "ACTION_RESP", "d", number.c_str(), 0), c.expected);
        if (c.expected) {
            EXPECT_EQ(std::string(answer), "ACTION_RESP:d:" + number + ":0");
        }
    }
}

}  // namespace
