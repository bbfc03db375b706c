// The device registry and the pending replies, driven directly.
#include "library_fixture.h"
#include "registry_fixture.h"
#include "registry/registry.h"
#include "registry/registry_lock.h"
#include "registry_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

class Registry : public upnpapi_test::RegistryTest {
protected:
    Registry() : RegistryTest("regtest") {}
    void SetUp() override {
        RegistryTest::SetUp();
        EXPECT_EQ(start_output(), "create sema UPNPAPI_DATA_regtest\n");
    }
    UpnpapiDevice *create(const char *id) { return upnpapi_test::listed_device(id, "text", "extra", nullptr, nullptr); }
};

TEST_F(Registry, NewestDeviceIsTheHeadAndSuppliesTheDeviceStrings) {
    UpnpapiDevice *a = create("A");
    UpnpapiDevice *b = create("B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(registry_first_device(), b);
    const char *texts[kDeviceStrings] = {"one", "", "three", "", "", ""};
    ASSERT_EQ(registry_set_device_strings(b, texts), RegistryStatus::Done);
    UpnpapiDevice stranger{};
    const char *others[kDeviceStrings] = {"x", "x", "x", "x", "x", "x"};
    EXPECT_EQ(registry_set_device_strings(&stranger, others), RegistryStatus::NotListed)
        << "an unlisted record is not written";
    EXPECT_EQ(stranger.device_strings[0], nullptr);

    char *out[6] = {};
    char untouched[] = "untouched";
    out[1] = untouched;
    ASSERT_EQ(registry_get_device_strings(&out[0], &out[1], &out[2], &out[3], &out[4], nullptr), RegistryStatus::Done);
    EXPECT_STREQ(out[0], "one");
    EXPECT_EQ(out[1], untouched) << "a string the device lacks leaves its output alone";
    EXPECT_STREQ(out[2], "three");
    EXPECT_EQ(out[3], nullptr);
    slab_cbcontext_free(out[0], __FILE__, __LINE__);
    slab_cbcontext_free(out[2], __FILE__, __LINE__);

    EXPECT_EQ(registry_destroy_device(b), RegistryStatus::Done);
    EXPECT_EQ(registry_first_device(), a);
    EXPECT_EQ(registry_destroy_device(b), RegistryStatus::NotListed);
    EXPECT_EQ(registry_destroy_device(a), RegistryStatus::Done);
    EXPECT_EQ(registry_get_device_strings(&out[0], nullptr, nullptr, nullptr, nullptr, nullptr),
              RegistryStatus::NotListed);
}

TEST_F(Registry, IdentifiersAreCutTo31AndComparedCaseSensitively) {
    const std::string long_id(40, 'x');
    UpnpapiDevice *device = create(long_id.c_str());
    UpnpapiDevice *upper = create("Dev");
    UpnpapiDevice *lower = create("dev");
    EXPECT_EQ(std::string(device->identifier), long_id.substr(0, 31));
    EXPECT_EQ(registry_find_device(long_id.c_str()), nullptr);
    EXPECT_EQ(registry_find_device(long_id.substr(0, 31).c_str()), device);
    EXPECT_EQ(registry_find_device("Dev"), upper);
    EXPECT_EQ(registry_find_device("dev"), lower);
    EXPECT_EQ(registry_find_device("DEV"), nullptr);
    EXPECT_EQ(registry_find_device(nullptr), nullptr);
}

TEST_F(Registry, CreatingAUniqueDeviceRefusesAListedIdentifier) {
    UpnpapiDevice *first = nullptr, *second = nullptr;
    EXPECT_EQ(registry_create_device("id", "t", "", nullptr, nullptr, &first), RegistryStatus::Done);
    EXPECT_EQ(registry_create_device("id", "t", "", nullptr, nullptr, &second), RegistryStatus::Duplicate);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(registry_first_device(), first);
    slab_fail_after(0, 1);
    EXPECT_EQ(registry_create_device("other", "t", "", nullptr, nullptr, &second), RegistryStatus::NoMemory);
    slab_fail_after(0, 0);
}

TEST_F(Registry, DestroyingFreesPendingRepliesAndQueuedEvents) {
    UpnpapiDevice *device = create("D");
    ASSERT_TRUE(upnpapi_test::add_pending(device, 7));
    stringlist *values = nullptr;
    stringlist_append_string(&values, "v");
    EXPECT_EQ(registry_complete_pending(device, 7, 0, values), RegistryStatus::Done);
    stringlist_free(&values);
    device->action_func = [](void *, UpnpapiDevice *, const char *, const char *, const char *, const char *, int,
                             ActionArg *) -> int32_t { return 0; };
    EXPECT_EQ(upnpapi_test::queue_event(device, kEventAction, "ACTION:D:1"), RegistryStatus::Done);
    EXPECT_EQ(upnpapi_test::queue_event(device, kEventInfo, "SETINFOP:D:2:x"), RegistryStatus::Done);
    EXPECT_EQ(registry_destroy_device(device), RegistryStatus::Done);
    // TearDown finds every block returned.
}

// A device's queue is bounded by its messages and by their fields: a
// message of nothing but separators splits into thousands of small blocks.
TEST_F(Registry, TheQueueIsBoundedByMessagesAndByFields) {
    struct Case {
        const char *what;
        std::string text;
        int queued;
        RegistryStatus small_one_after;
    };
    const Case cases[] = {
        {"ordinary infos", "SETINFOP:D:1:hello", 256, RegistryStatus::Refused},
        {"infos of 8001 fields each", "SETINFOP:D:1" + std::string(7998, ':'), 4, RegistryStatus::Done},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UpnpapiDevice *device = create("D");
        int queued = 0;
        while (queued < 1000 && upnpapi_test::queue_event(device, kEventInfo, c.text.c_str()) == RegistryStatus::Done)
            ++queued;
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(upnpapi_test::queue_event(device, kEventInfo, "SETINFOP:D:2:x"), c.small_one_after)
            << "a message of four fields after them";
        EXPECT_EQ(registry_destroy_device(device), RegistryStatus::Done);
    }
}

TEST_F(Registry, AHeldRegistryHoldsOffEveryOtherRegistryOperation) {
    UpnpapiDevice *device = create("D");
    std::future<UpnpapiDevice *> other;
    {
        RegistryLock lock;
        ASSERT_TRUE(lock.held());
        other = std::async(std::launch::async, [] { return registry_find_device("D"); });
        EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
    }
    EXPECT_EQ(other.get(), device);
}

TEST_F(Registry, ShutdownWaitsForAHolderAndLeavesLateCallersWithoutARegistry) {
    UpnpapiDevice *device = create("D");
    ASSERT_EQ(upnpapi_test::queue_event(device, kEventInfo, "SETINFOP:D:1:x"), RegistryStatus::Done);
    const csem_t first_run = registry_semaphore();
    std::future<void> exit;
    {
        RegistryLock lock;
        exit = std::async(std::launch::async, [] { registry_exit(); });
        EXPECT_EQ(exit.wait_for(100ms), std::future_status::timeout);
    }
    exit.get();
    // Without a registry every operation refuses and nothing is touched.
    EXPECT_EQ(registry_semaphore(), csem_t{0});
    EXPECT_EQ(registry_find_device("D"), nullptr);
    EXPECT_EQ(registry_first_device(), nullptr);
    EXPECT_EQ(registry_mark_down("D"), RegistryStatus::NotListed);
    EXPECT_FALSE(upnpapi_test::add_pending(device, 1));
    EXPECT_EQ(upnpapi_test::queue_event(device, kEventInfo, "SETINFOP:D:2:x"), RegistryStatus::Refused);
    EXPECT_EQ(registry_take_work(first_run).kind, DeviceWork::Kind::None) << "the queued info waits";
    // The record survives the shutdown and is found again by a new registry;
    // its queued info is work of the new run only.
    testing::internal::CaptureStdout();
    ASSERT_EQ(registry_init("regtest", nullptr), RegistryStatus::Done);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(registry_find_device("D"), device);
    if (registry_semaphore() != first_run) {
        EXPECT_EQ(registry_take_work(first_run).kind, DeviceWork::Kind::None);
    }
    DeviceWork work = registry_take_work(registry_semaphore());
    ASSERT_EQ(work.kind, DeviceWork::Kind::Event);
    EXPECT_EQ(work.device, device);
    EXPECT_EQ(upnpapi_test::joined(work.event->fields), "SETINFOP:D:1:x");
    registry_free_event(work.event);
}

TEST_F(Registry, PendingRepliesAreMatchedByNumberNewestFirst) {
    UpnpapiDevice *device = create("D");
    int32_t code = -1;
    stringlist *values = nullptr;
    ASSERT_TRUE(upnpapi_test::add_pending(device, 5));
    EXPECT_FALSE(upnpapi_test::poll_pending(device, 5, &code, &values));
    EXPECT_EQ(registry_complete_pending(device, 6, 0, nullptr), RegistryStatus::NoEntry) << "no entry for that number";

    stringlist *reply = nullptr;
    for (const char *v : {"svc", "var", "value"}) stringlist_append_string(&reply, v);
    EXPECT_EQ(registry_complete_pending(device, 5, 3, reply), RegistryStatus::Done);
    stringlist_free(&reply);
    for (int poll = 0; poll < 2; ++poll) {
        EXPECT_TRUE(upnpapi_test::poll_pending(device, 5, &code, &values));
        EXPECT_EQ(code, 3);
        ASSERT_EQ(stringlist_len(values), 3u);
        EXPECT_STREQ(values->next->next->text, "value");
        stringlist_free(&values);
    }
    code = -1;
    EXPECT_TRUE(upnpapi_test::poll_pending(device, 5, &code, nullptr));
    EXPECT_EQ(code, 3);

    // Two entries of one number: the newer is completed and removed first.
    ASSERT_TRUE(upnpapi_test::add_pending(device, 5));
    EXPECT_FALSE(upnpapi_test::poll_pending(device, 5, &code, nullptr));
    EXPECT_EQ(registry_remove_pending(device, 5), RegistryStatus::Done);
    EXPECT_TRUE(upnpapi_test::poll_pending(device, 5, &code, nullptr));
    EXPECT_EQ(registry_remove_pending(device, 5), RegistryStatus::Done);
    EXPECT_EQ(registry_remove_pending(device, 5), RegistryStatus::NoEntry);
}

// Taking reads and removes a done entry in one step and leaves one that is
// not done, or belongs to another device, where it is.
TEST_F(Registry, TakingAPendingReplyRemovesOnlyADoneEntryOfItsDevice) {
    UpnpapiDevice *device = create("D");
    UpnpapiDevice *other = create("E");
    int32_t code = -1;
    stringlist *values = nullptr;
    ASSERT_TRUE(upnpapi_test::add_pending(device, 4));
    EXPECT_FALSE(registry_take_pending(device, 4, &code, &values)) << "not done yet";
    EXPECT_EQ(registry_complete_pending_of("E", 4, 0, nullptr), RegistryStatus::NoEntry) << "no entry 4 on E";
    stringlist *unclaimed = nullptr;
    stringlist_append_string(&unclaimed, "x");
    EXPECT_EQ(registry_complete_pending_of("nobody", 4, 0, unclaimed), RegistryStatus::NoEntry)
        << "values without an entry are freed";

    stringlist *reply = nullptr;
    for (const char *v : {"svc", "var", "value"}) stringlist_append_string(&reply, v);
    EXPECT_EQ(registry_complete_pending_of("D", 4, 7, std::exchange(reply, nullptr)), RegistryStatus::Done)
        << "the entry takes the values";
    EXPECT_FALSE(registry_take_pending(other, 4, &code, &values));
    ASSERT_TRUE(registry_take_pending(device, 4, &code, &values));
    EXPECT_EQ(code, 7);
    ASSERT_EQ(stringlist_len(values), 3u);
    EXPECT_STREQ(values->next->next->text, "value");
    stringlist_free(&values);
    EXPECT_FALSE(registry_take_pending(device, 4, &code, &values)) << "taken once";
    EXPECT_EQ(registry_remove_pending(device, 4), RegistryStatus::NoEntry) << "the entry is gone";

    // Without a place for the values they are freed with the entry.
    ASSERT_TRUE(upnpapi_test::add_pending(device, 5));
    stringlist_append_string(&reply, "svc");
    EXPECT_EQ(registry_complete_pending(device, 5, 0, reply), RegistryStatus::Done);
    stringlist_free(&reply);
    EXPECT_TRUE(registry_take_pending(device, 5, &code, nullptr));
}

TEST_F(Registry, ADeviceMarkedDownTakesNoNewWorkButFinishesTheOld) {
    UpnpapiDevice *device = create("D");
    ASSERT_TRUE(upnpapi_test::add_pending(device, 1));
    ASSERT_EQ(registry_mark_down("D"), RegistryStatus::Done);
    EXPECT_FALSE(upnpapi_test::add_pending(device, 2));
    EXPECT_EQ(upnpapi_test::queue_event(device, kEventInfo, "SETINFOP:D:1:x"), RegistryStatus::Refused);
    EXPECT_EQ(registry_complete_pending(device, 1, 0, nullptr), RegistryStatus::Done);
    EXPECT_EQ(registry_remove_pending(device, 1), RegistryStatus::Done);
}

TEST_F(Registry, ADestroyedDeviceAnswersNoPollAndNoRemoval) {
    UpnpapiDevice *device = create("D");
    ASSERT_TRUE(upnpapi_test::add_pending(device, 1));
    registry_destroy_device(device);
    int32_t code = 0;
    EXPECT_FALSE(upnpapi_test::poll_pending(device, 1, &code, nullptr));
    EXPECT_EQ(registry_remove_pending(device, 1), RegistryStatus::NoEntry);
    EXPECT_EQ(registry_complete_pending(device, 1, 0, nullptr), RegistryStatus::NoEntry);
    EXPECT_EQ(registry_set_info_callback(device, nullptr), RegistryStatus::NotListed);
}

}  // namespace
