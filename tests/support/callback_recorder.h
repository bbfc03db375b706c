// Records the library's calls of an application's callbacks, which arrive
// on the dispatcher thread, so that a test thread can wait for them.
#pragma once

#include "upnpapi.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace upnpapi_test {

struct ActionCall {
    UpnpapiDevice *device = nullptr;
    std::optional<std::string> field3, field5, field6, action;
    int arg_count = 0;
    std::vector<std::pair<std::string, std::string>> args;
};

struct InfoCall {
    UpnpapiDevice *device = nullptr;
    std::string info;
};

// Pass a pointer to it as the app_context of a device.
class CallbackRecorder {
public:
    // What the callbacks return; they may also act (call the library).
    std::function<int32_t(const ActionCall &)> on_action = [](const ActionCall &) { return 0; };
    std::function<int32_t(const InfoCall &)> on_info = [](const InfoCall &) { return 0; };

    static int32_t action(void *context, UpnpapiDevice *device, const char *f3, const char *f5, const char *f6,
                          const char *name, int count, ActionArg *args) {
        auto *self = static_cast<CallbackRecorder *>(context);
        ActionCall call;
        call.device = device;
        call.field3 = text(f3);
        call.field5 = text(f5);
        call.field6 = text(f6);
        call.action = text(name);
        call.arg_count = count;
        for (ActionArg *a = args; a; a = a->next)
            call.args.emplace_back(a->arg_name ? a->arg_name : "<null>", a->arg_value ? a->arg_value : "<null>");
        int32_t result = self->on_action(call);
        self->record([&] { self->actions_.push_back(std::move(call)); });
        return result;
    }

    static int32_t info(void *context, UpnpapiDevice *device, const char *info_text) {
        auto *self = static_cast<CallbackRecorder *>(context);
        InfoCall call{device, info_text ? info_text : "<null>"};
        int32_t result = self->on_info(call);
        self->record([&] { self->infos_.push_back(std::move(call)); });
        return result;
    }

    std::optional<std::vector<ActionCall>> wait_actions(size_t count,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return actions_.size() >= count; })) return std::nullopt;
        return actions_;
    }
    std::optional<std::vector<InfoCall>> wait_infos(size_t count,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return infos_.size() >= count; })) return std::nullopt;
        return infos_;
    }
    std::vector<ActionCall> actions() {
        std::lock_guard lock(mutex_);
        return actions_;
    }
    std::vector<InfoCall> infos() {
        std::lock_guard lock(mutex_);
        return infos_;
    }

private:
    static std::optional<std::string> text(const char *t) { return t ? std::optional<std::string>(t) : std::nullopt; }
    template <typename F>
    void record(F add) {
        // Notified under the lock: a waiter that sees the call may destroy
        // the recorder at once, so nothing of it is touched after the unlock.
        std::lock_guard lock(mutex_);
        add();
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ActionCall> actions_;
    std::vector<InfoCall> infos_;
};

}  // namespace upnpapi_test
