// A running simulator and the real library started beside it, plus a
// recorder for what the application's callbacks see.
#pragma once

#include "devkit_process.h"
#include "upnpapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devkit_test {

struct Call {
    std::string action;  // the action name, or the info text of an info callback
    std::vector<std::pair<std::string, std::string>> args;
    std::string service;  // field 6 of an action
};

// What the callbacks of one device saw; they answer with `result` after `delay`.
class Recorder {
public:
    // Both set while callbacks run; 32 bits wide, as a 64-bit atomic needs
    // libatomic on 32-bit CPUs without 64-bit atomic instructions (mips, ARMv5).
    std::atomic<std::int32_t> result{0};
    std::atomic<std::int32_t> delay_ms{0};

    Recorder() = default;
    // Callbacks have returned by the end of a test, but their writes are
    // ordered before the destruction only through the lock.
    ~Recorder() { std::lock_guard lock(mutex_); }

    static std::int32_t on_action(void *context, UpnpapiDevice *, const char *, const char *, const char *service,
                                  const char *action, int, ActionArg *args) {
        auto *self = static_cast<Recorder *>(context);
        Call call{action ? action : "", {}, service ? service : ""};
        for (ActionArg *a = args; a; a = a->next)
            call.args.emplace_back(a->arg_name ? a->arg_name : "", a->arg_value ? a->arg_value : "");
        return self->record(std::move(call));
    }

    static std::int32_t on_info(void *context, UpnpapiDevice *, const char *text) {
        return static_cast<Recorder *>(context)->record({text ? text : "", {}, ""});
    }

    // The calls so far, once there are at least `count` (waits up to 5 s).
    std::vector<Call> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
        return calls_;
    }

private:
    std::int32_t record(Call call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
        return result.load();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

class DevkitTest : public ::testing::Test {
protected:
    static constexpr const char *kApp = "devkit-test";

    void SetUp() override {
        sim_ = std::make_unique<Simulator>();
        ASSERT_TRUE(sim_->ready()) << sim_->log();
        ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
        initialised_ = true;
    }

    void TearDown() override {
        if (initialised_) UpnpapiDeinit();
        sim_.reset();
    }

    UpnpapiDevice *add_device(const char *id, Recorder *recorder = nullptr) {
        UpnpapiDevice *device = nullptr;
        EXPECT_EQ(UpnpapiAddDevice(id, "urn:schemas-upnp-org:device:Test:1", nullptr,
                                   recorder ? &Recorder::on_action : nullptr, recorder, 0, 0, &device),
                  UPNPAPI_OK);
        return device;
    }

    Simulator &sim() { return *sim_; }

private:
    std::unique_ptr<Simulator> sim_;
    bool initialised_ = false;
};

}  // namespace devkit_test
