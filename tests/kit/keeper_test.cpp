// The device keeper across a daemon restart, a daemon that is gone for a
// while, and a daemon that stops answering for longer than a request waits.
#include "sim_fixture.h"
#include "upnpkit.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kit_test {
namespace {

constexpr const char *kDevice = "kit-keeper-1";
constexpr const char *kService = "urn:upnp-org:serviceId:SwitchPower";
constexpr const char *kDocument = "/kit/description.xml";
const std::string kDescription = "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"/>";

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int restored = 0;
    int restored_result = -1;
    std::vector<std::string> actions;

    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
};

int32_t on_action(void *context, UpnpkitDevice *, const char *, const char *, const char *, const char *action, int,
                  ActionArg *) {
    auto *seen = static_cast<Seen *>(context);
    std::lock_guard lock(seen->mutex);
    seen->actions.emplace_back(action ? action : "");
    seen->changed.notify_all();
    return 0;
}

void on_restored(void *context, UpnpkitDevice *, int result) {
    auto *seen = static_cast<Seen *>(context);
    std::lock_guard lock(seen->mutex);
    ++seen->restored;
    seen->restored_result = result;
    seen->changed.notify_all();
}

class KitKeeper : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        const char *const list[] = {kService, "with#hash", nullptr};
        ASSERT_EQ(UpnpkitAddDevice(kDevice, "urn:schemas-upnp-org:device:BinaryLight:1", "extra", list, 7, on_action,
                                   &seen_, 0, 0, &device_),
                  UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetRestoredFunc(device_, on_restored), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetVar(device_, kService, "Status", "0"), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetVar(device_, kService, "Target", "0"), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetVar(device_, kService, "Target", "1"), UPNPAPI_OK);  // the latest is replayed
        ASSERT_EQ(UpnpkitSwitchActionSecure(device_, kService, "SetTarget", 1), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetSecureParam(device_, "owner", "secret"), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetInfo(device_, "answer-gets=1"), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetInfo(device_, "hello"), UPNPAPI_OK);  // no setting: not replayed
        ASSERT_EQ(UpnpkitInitURLSupport(device_, nullptr, nullptr, 0), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitSetDataForURL(device_, kDocument, kDescription.data(),
                                       static_cast<uint32_t>(kDescription.size()), 0),
                  UPNPAPI_OK);
        ASSERT_EQ(UpnpkitPublish(device_, kDocument, "127.0.0.1"), UPNPAPI_OK);
    }
    void TearDown() override {
        if (device_) UpnpkitRemoveDevice(device_);
        SimTest::TearDown();
    }

    int registrations() {
        int n = 0;
        for (const Value &e : events_of(sim().log(), kDevice)) n += kind_of(e) == "register";
        return n;
    }

    // What the current simulator got, in order, as "kind detail".
    std::vector<std::string> replayed() {
        std::vector<std::string> out;
        for (const Value &e : events_of(sim().log(), kDevice)) {
            const std::string kind = kind_of(e);
            if (kind == "getvar") continue;  // the keeper's checks
            std::string detail = kind == "setvar" ? member(e, "variable") + "=" + member(e, "value")
                                 : kind == "info" ? member(e, "text").substr(0, member(e, "text").find("//"))
                                                  : "";
            out.push_back(kind + (detail.empty() ? "" : " " + detail));
        }
        return out;
    }

    Seen seen_;
    UpnpkitDevice *device_ = nullptr;
};

TEST_F(KitKeeper, ARestartedDaemonGetsTheDeviceBackOnceInTheRecipesOrder) {
    stop_sim();
    start_sim();
    const auto up = Clock::now();
    ASSERT_TRUE(seen_.wait([&] { return seen_.restored > 0; }, std::chrono::seconds(3))) << sim().log();
    EXPECT_LT(Clock::now() - up, std::chrono::milliseconds(500)) << "not woken by the new daemon's socket";
    EXPECT_EQ(seen_.restored_result, UPNPAPI_OK);
    // The check and the removal are refused by a daemon that never saw the device.
    EXPECT_EQ(replayed(),
              (std::vector<std::string>{"refused", "refused", "register", "setvar Status=0", "setvar Target=1",
                                        "secure-action", "auth", "info answer-gets=1", "info description=http:"}));
    // The registration is the first one again, its list too.
    for (const Value &e : events_of(sim().log(), kDevice)) {
        if (kind_of(e) != "register") continue;
        EXPECT_EQ(member(e, "reg_extra"), "extra");
        const Value *number = e.find("reg_number");
        ASSERT_TRUE(number);
        EXPECT_EQ(number->as_int(), 7);
        std::vector<std::string> list;
        for (const Value &item : e.find("list")->items()) list.push_back(item.as_string());
        EXPECT_EQ(list, (std::vector<std::string>{kService, "with#hash"}));
    }
    // The web server is back with the document, at the URL the daemon was given.
    char buffer[256];
    uint32_t length = 0;
    ASSERT_EQ(UpnpapiGetDataFromURL(kDocument, buffer, sizeof buffer, &length), UPNPAPI_OK);
    EXPECT_EQ(std::string(buffer, length), kDescription);
    // Actions reach the application through the new registration.
    ASSERT_EQ(devkit_test::upnpctl({"action", kDevice, "GetStatus"}).status, 0);
    EXPECT_TRUE(seen_.wait([&] { return !seen_.actions.empty(); }, std::chrono::seconds(2)));
    // Once: the keeper's later checks find the device known.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(registrations(), 1);
    EXPECT_EQ(seen_.restored, 1);
}

TEST_F(KitKeeper, WhatIsSetWhileNoDaemonIsThereIsSentWhenOneComes) {
    stop_sim();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // checks meet no daemon
    EXPECT_EQ(UpnpkitSetVar(device_, kService, "Status", "1"), UPNPAPI_ERR_SEND);
    start_sim();
    ASSERT_TRUE(seen_.wait([&] { return seen_.restored > 0; }, std::chrono::seconds(3))) << sim().log();
    auto got = devkit_test::upnpctl_json({"getvar", kDevice, kService, "Status"});
    ASSERT_TRUE(got);
    const Value *value = got->find("value");
    ASSERT_TRUE(value && value->is_string()) << sim().log();
    EXPECT_EQ(value->as_string(), "1");
    EXPECT_EQ(registrations(), 1);
}

TEST_F(KitKeeper, ADaemonThatPausesIsWaitedForAndNotSentTheDeviceAgain) {
    ASSERT_EQ(kill(sim().pid(), SIGSTOP), 0);
    // Longer than a request waits for its answer (about 3 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    ASSERT_EQ(kill(sim().pid(), SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(registrations(), 1) << sim().log();
    EXPECT_EQ(seen_.restored, 0);
    // The device is still the daemon's.
    EXPECT_EQ(UpnpkitSetVar(device_, kService, "Status", "1"), UPNPAPI_OK);
}

}  // namespace
}  // namespace kit_test
