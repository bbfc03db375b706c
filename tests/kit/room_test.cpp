// The room of a value against what upnpd-sim accepts and answers whole.
#include "sim_fixture.h"
#include "upnpkit.h"

namespace kit_test {
namespace {

struct Case {
    const char *device, *service, *variable;
};

// The longest forms: an identifier with escapes, a service of colons.
const Case kCases[] = {
    {"kit-room", "urn:upnp-org:serviceId:AVTransport", "LastChange"},
    {"kit:room\\with:escapes-and-more-than-31", "urn:upnp-org:serviceId:X", "A_ARG_TYPE_Metadata"},
    {"kit-room-null", nullptr, "Status"},
};

// Whether upnpd-sim takes the value and gives it back whole.
bool kept_whole(UpnpapiDevice *device, const char *service, const char *variable, const std::string &value) {
    if (UpnpapiSetVar(device, service, variable, value.c_str()) != UPNPAPI_OK) return false;
    std::vector<char> buffer(value.size() + 2, 'x');
    buffer.back() = '\0';
    if (UpnpapiGetVar(device, service, variable, buffer.data(), static_cast<uint32_t>(buffer.size())) != UPNPAPI_OK)
        return false;
    return std::string(buffer.data()) == value;
}

class KitRoom : public SimTest {};

TEST_F(KitRoom, TheRoomIsAcceptedAndLittleMoreIs) {
    for (const Case &c : kCases) {
        UpnpapiDevice *device = nullptr;
        ASSERT_EQ(UpnpapiAddDevice(c.device, "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
        uint32_t room = 0;
        ASSERT_EQ(UpnpkitValueRoom(c.device, c.service, c.variable, &room), UPNPAPI_OK);
        ASSERT_GT(room, 8000u) << c.device;
        EXPECT_TRUE(kept_whole(device, c.service, c.variable, std::string(room, 'a'))) << c.device;
        // ':' and '\' count twice.
        EXPECT_TRUE(kept_whole(device, c.service, c.variable, std::string(room / 2, ':'))) << c.device;
        EXPECT_TRUE(kept_whole(device, c.service, c.variable, std::string(room / 2, '\\'))) << c.device;
        // The room leaves out only what a longer sequence number may take.
        EXPECT_FALSE(kept_whole(device, c.service, c.variable, std::string(room + 11, 'a'))) << c.device;
        EXPECT_FALSE(kept_whole(device, c.service, c.variable, std::string(room / 2 + 6, ':'))) << c.device;
        UpnpapiRemoveDevice(device);
    }
}

TEST_F(KitRoom, UnusableArgumentsAreRefused) {
    uint32_t room = 0;
    EXPECT_EQ(UpnpkitValueRoom(nullptr, "s", "v", &room), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpkitValueRoom("d", "s", nullptr, &room), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpkitValueRoom("d", "s", "v", nullptr), UPNPAPI_ERR_PARAM);
}

}  // namespace
}  // namespace kit_test
