// Info texts and security settings at the size limit of one datagram: a text
// travels escaped or not at all.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace upnpapi_test;

class DeviceSettings : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        device_ = add_device("dev");
        ASSERT_TRUE(device_);
        daemon().clear();
    }
    void TearDown() override {
        UpnpapiRemoveDevice(device_);
        LibraryTest::TearDown();
    }
    UpnpapiDevice *device_ = nullptr;
};

TEST_F(DeviceSettings, ATextWhoseEscapedFormDoesNotFitIsRefusedNotSentPlain) {
    // Each fits into a datagram as it is, but not once its ":" are escaped.
    const std::string colons(4100, ':');
    const std::string pairs = [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "a:";
        return s;
    }();
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"info text", [&] { return UpnpapiSetInfo(device_, pairs.c_str()); }},
        {"action", [&] { return UpnpapiSwitchActionSecure(device_, "svc", colons.c_str(), 1); }},
        {"service", [&] { return UpnpapiSwitchActionSecure(device_, colons.c_str(), "Act", 1); }},
        {"evented variable", [&] { return UpnpapiSwitchGenaEventSecure(device_, colons.c_str(), 1); }},
        {"user", [&] { return UpnpapiSetSecureParam(device_, colons.c_str(), "pw"); }},
        {"password", [&] { return UpnpapiSetSecureParam(device_, "user", colons.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), UPNPAPI_ERR_TOO_LONG);
    }
    EXPECT_EQ(daemon().count("SETINFOP"), 0u) << "a text went out unescaped";

    // Before the start, whatever the texts, the library says so first.
    UpnpapiDeinit();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", not initialised");
        EXPECT_EQ(c.call(), UPNPAPI_ERR_NOT_INIT);
    }
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
}

TEST_F(DeviceSettings, ALongTextThatFitsEscapedArrivesWhole) {
    const std::string colons(4000, ':');  // 8000 characters escaped
    ASSERT_EQ(UpnpapiSetInfo(device_, colons.c_str()), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiSetSecureParam(device_, "user", colons.c_str()), UPNPAPI_OK);
    auto sent = daemon().wait_for_keyword("SETINFOP", 2);
    ASSERT_TRUE(sent);
    ASSERT_EQ((*sent)[0].fields.size(), 3u);
    EXPECT_EQ((*sent)[0].field(3), colons);
    // The structured text keeps its three fields: keyword, user, password.
    ASSERT_EQ((*sent)[1].fields.size(), 5u);
    EXPECT_EQ((*sent)[1].field(3), "SETAUTH");
    EXPECT_EQ((*sent)[1].field(5), colons);
}

}  // namespace
