// Bad input from the daemon, driven straight into the handling of one
// datagram: what no request of ours can have caused must complete none.
#include "dispatch/dispatch.h"
#include "library_fixture.h"
#include "registry_fixture.h"
#include "registry/registry.h"
#include "registry_support.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


constexpr const char *kDaemon = "/var/tmp/me_upnpd.ctl";

void deliver(const std::string &text) {
    std::vector<unsigned char> buffer(kMaxMessage, 0);
    buffer[0] = 0x80;
    text.copy(reinterpret_cast<char *>(buffer.data()) + 1, kMaxMessage - 2);
    dispatch_datagram(buffer.data(), static_cast<ssize_t>(text.size() + 2), kDaemon);
}

struct DownLog {
    int downs = 0, others = 0;
};

int32_t count_action(void *context, UpnpapiDevice *, const char *, const char *, const char *, const char *name, int,
                     ActionArg *) {
    auto *log = static_cast<DownLog *>(context);
    ++(name && std::string(name) == "DEVICEDOWN" ? log->downs : log->others);
    return 0;
}

class BadInput : public upnpapi_test::RegistryTest {
protected:
    BadInput() : RegistryTest("badinput") {}
    void SetUp() override {
        RegistryTest::SetUp();
        device_ = upnpapi_test::listed_device("dev", "t", "", count_action, &log_);
        ASSERT_NE(device_, nullptr);
    }
    bool done(uint32_t seq, int32_t *code) { return upnpapi_test::poll_pending(device_, seq, code, nullptr); }

    DownLog log_;
    UpnpapiDevice *device_ = nullptr;
};

// Sequence numbers go out as unsigned 32-bit numbers. One that is negative
// or does not fit was never sent: wrapped round, it would complete another
// request with the daemon's code for something else.
TEST_F(BadInput, ASequenceNumberBeyondThirtyTwoBitsCompletesNoRequest) {
    struct Case {
        const char *text;
        bool completes_seven;
    };
    const Case cases[] = {
        {"SETVAR_RESP:dev:4294967296:5", false},            // 2^32: 0 when cut
        {"SETVAR_RESP:dev:4294967303:5", false},            // 2^32 + 7
        {"SETVAR_RESP:dev:-4294967289:5", false},           // 7 once negated and cut
        {"SETVAR_RESP:dev:-1:5", false},                    // all bits set when wrapped
        {"SETVAR_RESP:dev:18446744073709551616:5", false},  // beyond 64 bits
        {"SETVAR_RESP:dev: 7:5", true},                     // leading blanks are read past
        {"SETVAR_RESP:dev:0007:5", true},
        {"SETVAR_RESP:dev:7garbage:5", true},  // digits up to the first other character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        for (uint32_t seq : {0u, 7u, 4294967295u}) ASSERT_TRUE(upnpapi_test::add_pending(device_, seq));
        deliver(c.text);
        int32_t code = 0;
        EXPECT_FALSE(done(0, &code));
        EXPECT_FALSE(done(4294967295u, &code));
        EXPECT_EQ(done(7, &code), c.completes_seven);
        if (c.completes_seven) {
            EXPECT_EQ(code, 5);
        }
        for (uint32_t seq : {0u, 7u, 4294967295u}) registry_remove_pending(device_, seq);
    }
}

// A variable's reply hands its waiting request three values or none: with
// memory running out at any step of reading it, never a shorter list, in
// which the value could stand where the variable's name is looked for.
TEST_F(BadInput, AGetVarReplyReadWhileMemoryRunsOutHandsOverThreeValuesOrNone) {
    for (long skip = 0; skip < 60; ++skip) {
        SCOPED_TRACE("allocation " + std::to_string(skip) + " fails");
        ASSERT_TRUE(upnpapi_test::add_pending(device_, 1));
        slab_fail_after(skip, 1);
        deliver("GETVAR_RESP:dev:1:0:svc:var:value");
        slab_fail_after(0, 0);
        int32_t code = -1;
        stringlist *values = nullptr;
        if (upnpapi_test::poll_pending(device_, 1, &code, &values)) {
            EXPECT_EQ(code, 0);
            const unsigned n = stringlist_len(values);
            EXPECT_TRUE(n == 0 || n == 3) << n << " values";
        }
        stringlist_free(&values);
        registry_remove_pending(device_, 1);
    }
}

// A device-down that the daemon repeats, and messages that follow it, are
// announced once: the device is then gone and nothing else is dispatched.
TEST_F(BadInput, ARepeatedDeviceDownIsAnnouncedOnce) {
    deliver("ACTION:dev:1:a:b:c:d:Before");
    deliver("DEVDOWN:dev");
    deliver("DEVDOWN:dev");
    deliver("ACTION:dev:2:a:b:c:d:After");
    deliver("DEVDOWN:dev");
    dispatch_work();
    deliver("DEVDOWN:dev");
    dispatch_work();
    EXPECT_EQ(log_.downs, 1);
    EXPECT_EQ(log_.others, 0) << "the queued action went with the device";
    EXPECT_EQ(registry_first_device(), nullptr);
}

}  // namespace
