// The kit's requests beside the keeper's check of a daemon that does not
// answer it.
#include "library_fixture.h"
#include "upnpkit.h"

namespace upnpapi_test {
namespace {

constexpr const char *kService = "urn:upnp-org:serviceId:SwitchPower";

class KitRequests : public LibraryTest {};

TEST_F(KitRequests, ACheckThatWaitsHoldsUpNoOtherRequest) {
    // The check reads a variable: its GETVAR stays unanswered (3 s), the rest is answered at once.
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "GETVAR") return Answer::none();
        return std::nullopt;
    });
    UpnpkitDevice *device = nullptr;
    ASSERT_EQ(UpnpkitAddDevice("kit-requests", "reg", nullptr, nullptr, 0, nullptr, nullptr, 0, 0, &device),
              UPNPAPI_OK);
    ASSERT_EQ(UpnpkitSetVar(device, kService, "Status", "0"), UPNPAPI_OK);
    ASSERT_TRUE(daemon().wait_for([](const Datagram &d) { return d.keyword == "GETVAR"; }, std::chrono::seconds(3)));

    const auto start = Clock::now();
    EXPECT_EQ(UpnpkitSetVar(device, kService, "Target", "1"), UPNPAPI_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500)) << "the request waited for the check";
    // A check that timed out is a slow daemon, not a restarted one.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(daemon().count("ADDDEV"), 1u);
    EXPECT_EQ(daemon().count("REMOVEDEV"), 0u);
    UpnpkitRemoveDevice(device);
}

}  // namespace
}  // namespace upnpapi_test
