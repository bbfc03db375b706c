// The kit's requests beside the keeper's check of a daemon that does not
// answer it, and a removal beside a running callback.
#include "library_fixture.h"
#include "upnpkit.h"

#include <atomic>
#include <string>
#include <thread>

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

// The usual way to end on DEVICEDOWN: the callback signals, and the main
// thread removes the device. The callback's end still touches the kit's
// record, so the removal waits for it instead of freeing the record under it.
TEST_F(KitRequests, ARemovalSignalledByDeviceDownWaitsForTheCallbackToEnd) {
    struct Ending {
        std::atomic<bool> down{false};
        std::atomic<bool> returning{false};
    } ending;
    auto on_action = [](void *context, UpnpkitDevice *, const char *, const char *, const char *, const char *action,
                        int, ActionArg *) -> int32_t {
        auto *e = static_cast<Ending *>(context);
        if (action && std::string(action) == "DEVICEDOWN") {
            e->down = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            e->returning = true;
        }
        return 0;
    };
    UpnpkitDevice *device = nullptr;
    ASSERT_EQ(UpnpkitAddDevice("kit-down", "reg", nullptr, nullptr, 0, on_action, &ending, 0, 0, &device),
              UPNPAPI_OK);
    ASSERT_EQ(daemon().send_devdown(kApp, "kit-down"), 0);
    const auto give_up = Clock::now() + std::chrono::seconds(3);
    while (!ending.down && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ending.down);
    UpnpkitRemoveDevice(device);
    EXPECT_TRUE(ending.returning) << "the device was freed while its callback still ran";
}

}  // namespace
}  // namespace upnpapi_test
