// The device registry and the pending replies, driven directly.
#include "library_fixture.h"
#include "upnpapimem/upnpapimem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_EQ(upnpapimem_init("regtest"), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "create sema UPNPAPI_DATA_regtest\n");
    }
    void TearDown() override {
        for (UpnpapiDevice *d; (d = upnpapimem_first_device());) upnpapimem_destroy_device(d);
        upnpapimem_exit();
        leaks_.expect_clean();
    }
    UpnpapiDevice *create(const char *id) { return upnpapimem_create_device(id, "text", "extra", nullptr, nullptr); }

    upnpapi_test::LeakCheck leaks_;
};

TEST_F(RegistryTest, NewestDeviceIsTheHeadAndSuppliesTheDeviceStrings) {
    UpnpapiDevice *a = create("A");
    UpnpapiDevice *b = create("B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(upnpapimem_first_device(), b);
    const char *texts[kDeviceStrings] = {"one", "", "three", "", "", ""};
    ASSERT_EQ(upnpapimem_set_device_strings(b, texts), 0);
    UpnpapiDevice stranger{};
    const char *others[kDeviceStrings] = {"x", "x", "x", "x", "x", "x"};
    EXPECT_EQ(upnpapimem_set_device_strings(&stranger, others), 1) << "an unlisted record is not written";
    EXPECT_EQ(stranger.device_strings[0], nullptr);

    char *out[6] = {};
    char untouched[] = "untouched";
    out[1] = untouched;
    ASSERT_EQ(upnpapimem_get_device_strings(&out[0], &out[1], &out[2], &out[3], &out[4], nullptr), 0);
    EXPECT_STREQ(out[0], "one");
    EXPECT_EQ(out[1], untouched) << "a string the device lacks leaves its output alone";
    EXPECT_STREQ(out[2], "three");
    EXPECT_EQ(out[3], nullptr);
    slab_cbcontext_free(out[0], __FILE__, __LINE__);
    slab_cbcontext_free(out[2], __FILE__, __LINE__);

    EXPECT_EQ(upnpapimem_destroy_device(b), UPNPAPI_OK);
    EXPECT_EQ(upnpapimem_first_device(), a);
    EXPECT_EQ(upnpapimem_destroy_device(b), UPNPAPI_ERR_NOT_FOUND);
    EXPECT_EQ(upnpapimem_destroy_device(a), UPNPAPI_OK);
    EXPECT_EQ(upnpapimem_get_device_strings(&out[0], nullptr, nullptr, nullptr, nullptr, nullptr),
              UPNPAPI_ERR_NOT_FOUND);
}

TEST_F(RegistryTest, IdentifiersAreCutTo31AndComparedCaseSensitively) {
    const std::string long_id(40, 'x');
    UpnpapiDevice *device = create(long_id.c_str());
    UpnpapiDevice *upper = create("Dev");
    UpnpapiDevice *lower = create("dev");
    EXPECT_EQ(std::string(device->identifier), long_id.substr(0, 31));
    EXPECT_EQ(upnpapimem_find_device(long_id.c_str()), nullptr);
    EXPECT_EQ(upnpapimem_find_device(long_id.substr(0, 31).c_str()), device);
    EXPECT_EQ(upnpapimem_find_device("Dev"), upper);
    EXPECT_EQ(upnpapimem_find_device("dev"), lower);
    EXPECT_EQ(upnpapimem_find_device("DEV"), nullptr);
    EXPECT_EQ(upnpapimem_find_device(nullptr), nullptr);
}

TEST_F(RegistryTest, CreatingAUniqueDeviceRefusesAListedIdentifier) {
    UpnpapiDevice *first = nullptr, *second = nullptr;
    EXPECT_EQ(upnpapimem_create_unique_device("id", "t", "", nullptr, nullptr, &first), 0);
    EXPECT_EQ(upnpapimem_create_unique_device("id", "t", "", nullptr, nullptr, &second), 1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(upnpapimem_first_device(), first);
    slab_fail_after(0, 1);
    EXPECT_EQ(upnpapimem_create_unique_device("other", "t", "", nullptr, nullptr, &second), -1);
    slab_fail_after(0, 0);
}

TEST_F(RegistryTest, DestroyingFreesPendingRepliesAndQueuedEvents) {
    UpnpapiDevice *device = create("D");
    ASSERT_EQ(upnpapimem_add_pending(device, 7, 1), 0);
    stringlist *values = nullptr;
    stringlist_append_string(&values, "v");
    EXPECT_EQ(upnpapimem_complete_pending(device, 7, 0, values), 0);
    stringlist_free(&values);
    device->action_func = [](void *, UpnpapiDevice *, const char *, const char *, const char *, const char *, int,
                             ActionArg *) -> int32_t { return 0; };
    EXPECT_EQ(upnpapimem_queue_event(device, kEventAction, "ACTION:D:1"), 0);
    EXPECT_EQ(upnpapimem_queue_event(device, kEventInfo, "SETINFOP:D:2:x"), 0);
    EXPECT_EQ(upnpapimem_destroy_device(device), UPNPAPI_OK);
    // TearDown finds every block returned.
}

TEST_F(RegistryTest, ALockedDeviceHoldsOffEveryOtherRegistryOperation) {
    UpnpapiDevice *device = create("D");
    ASSERT_EQ(upnpapimem_lock_device(device), 0);
    auto other = std::async(std::launch::async, [] { return upnpapimem_find_device("D"); });
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(upnpapimem_add_pending(device, 1, 0), 0) << "adding under the caller's own lock";
    EXPECT_EQ(upnpapimem_unlock(), 0);
    EXPECT_EQ(other.get(), device);
    EXPECT_EQ(upnpapimem_remove_pending(device, 1), 0);
    UpnpapiDevice stranger{};
    EXPECT_EQ(upnpapimem_lock_device(&stranger), 1);
    EXPECT_EQ(upnpapimem_lock_device(nullptr), 1);
    EXPECT_EQ(upnpapimem_unlock(), 1) << "nothing is held after a refused lock";
}

TEST_F(RegistryTest, ShutdownWaitsForAHolderAndLeavesLateCallersWithoutARegistry) {
    UpnpapiDevice *device = create("D");
    ASSERT_EQ(upnpapimem_lock_device(device), 0);
    auto exit = std::async(std::launch::async, [] { return upnpapimem_exit(); });
    EXPECT_EQ(exit.wait_for(100ms), std::future_status::timeout);
    upnpapimem_unlock();
    EXPECT_EQ(exit.get(), 0);
    // Without a registry every operation refuses and nothing is touched.
    EXPECT_EQ(upnpapimem_find_device("D"), nullptr);
    EXPECT_EQ(upnpapimem_first_device(), nullptr);
    EXPECT_EQ(upnpapimem_lock_device(device), 1);
    EXPECT_EQ(upnpapimem_add_pending(device, 1, 1), 1);
    EXPECT_EQ(upnpapimem_queue_event(device, kEventInfo, "SETINFOP:D:1:x"), 1);
    EXPECT_EQ(upnpapimem_process_events(), 0);
    // The record survives the shutdown and is found again by a new registry.
    testing::internal::CaptureStdout();
    ASSERT_EQ(upnpapimem_init("regtest"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(upnpapimem_find_device("D"), device);
}

TEST_F(RegistryTest, PendingRepliesAreMatchedByNumberNewestFirst) {
    UpnpapiDevice *device = create("D");
    int32_t code = -1;
    stringlist *values = nullptr;
    ASSERT_EQ(upnpapimem_add_pending(device, 5, 1), 0);
    EXPECT_FALSE(upnpapimem_poll_pending(device, 5, &code, &values));
    EXPECT_EQ(upnpapimem_complete_pending(device, 6, 0, nullptr), 1) << "no entry for that number";

    stringlist *reply = nullptr;
    for (const char *v : {"svc", "var", "value"}) stringlist_append_string(&reply, v);
    EXPECT_EQ(upnpapimem_complete_pending(device, 5, 3, reply), 0);
    stringlist_free(&reply);
    for (int poll = 0; poll < 2; ++poll) {
        EXPECT_TRUE(upnpapimem_poll_pending(device, 5, &code, &values));
        EXPECT_EQ(code, 3);
        ASSERT_EQ(stringlist_len(values), 3u);
        EXPECT_STREQ(values->next->next->text, "value");
        stringlist_free(&values);
    }
    code = -1;
    EXPECT_TRUE(upnpapimem_poll_pending(device, 5, &code, nullptr));
    EXPECT_EQ(code, 3);

    // Two entries of one number: the newer is completed and removed first.
    ASSERT_EQ(upnpapimem_add_pending(device, 5, 1), 0);
    EXPECT_FALSE(upnpapimem_poll_pending(device, 5, &code, nullptr));
    EXPECT_EQ(upnpapimem_remove_pending(device, 5), 0);
    EXPECT_TRUE(upnpapimem_poll_pending(device, 5, &code, nullptr));
    EXPECT_EQ(upnpapimem_remove_pending(device, 5), 0);
    EXPECT_EQ(upnpapimem_remove_pending(device, 5), 1);
}

// Taking reads and removes a done entry in one step and leaves one that is
// not done, or belongs to another device, where it is.
TEST_F(RegistryTest, TakingAPendingReplyRemovesOnlyADoneEntryOfItsDevice) {
    UpnpapiDevice *device = create("D");
    UpnpapiDevice *other = create("E");
    int32_t code = -1;
    stringlist *values = nullptr;
    ASSERT_EQ(upnpapimem_add_pending(device, 4, 1), 0);
    EXPECT_FALSE(upnpapimem_take_pending(device, 4, &code, &values)) << "not done yet";
    EXPECT_EQ(upnpapimem_complete_pending_of("E", 4, 0, nullptr), 1) << "no entry 4 on E";
    stringlist *unclaimed = nullptr;
    stringlist_append_string(&unclaimed, "x");
    EXPECT_EQ(upnpapimem_complete_pending_of("nobody", 4, 0, unclaimed), 1) << "values without an entry are freed";

    stringlist *reply = nullptr;
    for (const char *v : {"svc", "var", "value"}) stringlist_append_string(&reply, v);
    EXPECT_EQ(upnpapimem_complete_pending_of("D", 4, 7, std::exchange(reply, nullptr)), 0)
        << "the entry takes the values";
    EXPECT_FALSE(upnpapimem_take_pending(other, 4, &code, &values));
    ASSERT_TRUE(upnpapimem_take_pending(device, 4, &code, &values));
    EXPECT_EQ(code, 7);
    ASSERT_EQ(stringlist_len(values), 3u);
    EXPECT_STREQ(values->next->next->text, "value");
    stringlist_free(&values);
    EXPECT_FALSE(upnpapimem_take_pending(device, 4, &code, &values)) << "taken once";
    EXPECT_EQ(upnpapimem_remove_pending(device, 4), 1) << "the entry is gone";

    // Without a place for the values they are freed with the entry.
    ASSERT_EQ(upnpapimem_add_pending(device, 5, 1), 0);
    stringlist_append_string(&reply, "svc");
    EXPECT_EQ(upnpapimem_complete_pending(device, 5, 0, reply), 0);
    stringlist_free(&reply);
    EXPECT_TRUE(upnpapimem_take_pending(device, 5, &code, nullptr));
}

TEST_F(RegistryTest, ADeviceMarkedDownTakesNoNewWorkButFinishesTheOld) {
    UpnpapiDevice *device = create("D");
    ASSERT_EQ(upnpapimem_add_pending(device, 1, 1), 0);
    ASSERT_EQ(upnpapimem_lock_device(device), 0) << "a device marked down can still be locked";
    device->device_down = kDeviceDownReported;
    upnpapimem_unlock();
    EXPECT_EQ(upnpapimem_add_pending(device, 2, 1), 1);
    EXPECT_EQ(upnpapimem_queue_event(device, kEventInfo, "SETINFOP:D:1:x"), 1);
    EXPECT_EQ(upnpapimem_complete_pending(device, 1, 0, nullptr), 0);
    EXPECT_EQ(upnpapimem_remove_pending(device, 1), 0);
}

TEST_F(RegistryTest, ADestroyedDeviceAnswersNoPollAndNoRemoval) {
    UpnpapiDevice *device = create("D");
    ASSERT_EQ(upnpapimem_add_pending(device, 1, 1), 0);
    upnpapimem_destroy_device(device);
    int32_t code = 0;
    EXPECT_FALSE(upnpapimem_poll_pending(device, 1, &code, nullptr));
    EXPECT_EQ(upnpapimem_remove_pending(device, 1), 1);
    EXPECT_EQ(upnpapimem_complete_pending(device, 1, 0, nullptr), 1);
    EXPECT_EQ(upnpapimem_set_info_callback(device, nullptr), UPNPAPI_ERR_NOT_FOUND);
}

}  // namespace
