// Answers with out-arguments: the related variables set in one call, only
// those that change sent.
#include "library_fixture.h"
#include "upnpkit.h"

namespace upnpapi_test {
namespace {

// Checks UpnpkitAnswer, which takes a list of out-arguments, each with its related variable and
// value, and sets those variables in one call. The fixture registers a device through the kit and
// reads the outcome from the SETVAR messages at the daemon. The tests build on values remembered
// between calls: one that is already set is not sent again, so a later answer is judged after the
// daemon's record is cleared.
constexpr const char *kCm = "urn:upnp-org:serviceId:ConnectionManager";

class KitAnswer : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(UpnpkitAddDevice("kit-answer", "reg", nullptr, nullptr, 0, nullptr, nullptr, 0, 0, &device_),
                  UPNPAPI_OK);
    }
    void TearDown() override {
        UpnpkitRemoveDevice(device_);
        LibraryTest::TearDown();
    }
    // Returns variable and value in order of arrival and keeps repeats, so a variable sent twice
    // would show.
    std::vector<std::pair<std::string, std::string>> setvars() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Datagram &d : daemon().received())
            if (d.keyword == "SETVAR") out.emplace_back(d.field(4), d.field(5));
        return out;
    }
    UpnpkitDevice *device_ = nullptr;
};

// The daemon is given the related variable's name, not the argument's: PeerConnectionID arrives as
// A_ARG_TYPE_ConnectionID. On a new device all four values count as changed.
TEST_F(KitAnswer, SetsTheRelatedVariablesThatChange) {
    // GetCurrentConnectionInfo: PeerConnectionID shares A_ARG_TYPE_ConnectionID with the in-argument.
    const UpnpkitOutArg info[] = {{"RcsID", "A_ARG_TYPE_RcsID", "0"},
                                  {"AVTransportID", "A_ARG_TYPE_AVTransportID", "0"},
                                  {"PeerConnectionID", "A_ARG_TYPE_ConnectionID", "-1"},
                                  {"Direction", "A_ARG_TYPE_Direction", "Input"}};
    ASSERT_EQ(UpnpkitAnswer(device_, kCm, info, 4), UPNPAPI_OK);
    EXPECT_EQ(setvars(), (std::vector<std::pair<std::string, std::string>>{{"A_ARG_TYPE_RcsID", "0"},
                                                                           {"A_ARG_TYPE_AVTransportID", "0"},
                                                                           {"A_ARG_TYPE_ConnectionID", "-1"},
                                                                           {"A_ARG_TYPE_Direction", "Input"}}));
    daemon().clear();
    // The same answer again costs nothing; a changed one only its change.
    ASSERT_EQ(UpnpkitAnswer(device_, kCm, info, 4), UPNPAPI_OK);
    EXPECT_TRUE(setvars().empty());
    // An answer may name only some of the variables; Direction goes from Input to Output and is
    // the one message sent.
    const UpnpkitOutArg direction[] = {{"Direction", "A_ARG_TYPE_Direction", "Output"}};
    ASSERT_EQ(UpnpkitAnswer(device_, kCm, direction, 1), UPNPAPI_OK);
    EXPECT_EQ(setvars(), (std::vector<std::pair<std::string, std::string>>{{"A_ARG_TYPE_Direction", "Output"}}));
}

TEST_F(KitAnswer, TwoValuesForOneVariableAreRefusedBeforeAnythingIsSent) {
    // An empty value is a value too, so it clashes with the other one for the same variable.
    const UpnpkitOutArg clash[] = {{"Source", "A_ARG_TYPE_ProtocolInfo", "http-get:*:audio/mpeg:*"},
                                   {"Sink", "A_ARG_TYPE_ProtocolInfo", ""}};
    EXPECT_EQ(UpnpkitAnswer(device_, kCm, clash, 2), UPNPAPI_ERR_PARAM);
    // Not even the first of the two was sent, so the whole list is checked before sending starts.
    EXPECT_TRUE(setvars().empty());
    // The same value twice is one answer.
    const UpnpkitOutArg same[] = {{"Source", "A_ARG_TYPE_ProtocolInfo", "x"}, {"Sink", "A_ARG_TYPE_ProtocolInfo", "x"}};
    EXPECT_EQ(UpnpkitAnswer(device_, kCm, same, 2), UPNPAPI_OK);
    EXPECT_EQ(setvars().size(), 1u);
}

}  // namespace
}  // namespace upnpapi_test
