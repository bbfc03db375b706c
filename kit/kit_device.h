// A kit device: the application's device with everything it set, kept for
// a replay when the daemon comes back, and the keeper thread that watches
// the daemon and sends the LastChange changes.
#pragma once

#include "upnpkit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

struct UpnpkitLastChange;

namespace upnpkit {

using Clock = std::chrono::steady_clock;

struct KeptVariable {
    std::string service;
    bool service_null = false;
    std::string name;
    std::string value;
};

struct KeptSecureAction {
    std::string service;
    bool service_null = false;
    std::string action;
    std::int32_t secure = 0;
};

struct KeptSecureEvent {
    std::string variable;
    std::int32_t secure = 0;
};

struct KeptDocument {
    std::string url;
    std::string data;
    std::uint32_t flags = 0;
};

struct KeptUrlSupport {
    std::optional<std::string> user, password;
    std::uint32_t flags = 0;
};

struct KeptDescription {
    std::string path, address;
};

// What a replay sends, in the order it sends it.
struct Kept {
    std::vector<KeptVariable> variables;
    std::vector<KeptSecureAction> secure_actions;
    std::vector<KeptSecureEvent> secure_events;
    std::optional<std::pair<std::string, std::string>> credentials;
    std::optional<KeptUrlSupport> url_support;
    std::vector<KeptDocument> documents;
    std::vector<std::string> infos;  // key=value texts, one per key
    std::optional<KeptDescription> description;
};

// A request's result that says the daemon may not have what was sent, and
// a replay should send it: all but the caller's own mistakes.
bool worth_keeping(int result);

// A pause that a stop ends early; woken by events, not by a period.
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake &) = delete;
    Wake &operator=(const Wake &) = delete;
    void fire();
    int fd() const { return fd_; }
    void drain();

private:
    int fd_;
};

}  // namespace upnpkit

struct UpnpkitDevice {
    // The registration, as given; constant.
    std::string id, reg_text, reg_extra;
    bool has_extra = false;
    std::optional<std::vector<std::string>> reg_list;
    std::uint32_t reg_number = 0;
    UpnpkitActionFunc action_func = nullptr;
    void *app_context = nullptr;
    std::int32_t retries = 0, retry_delay_ms = 0;

    // Shared by every request with the handle, exclusive where a
    // registration, a replay or a device-down replaces it: so the handle is
    // never used once the library freed it, and requests to a slow daemon
    // do not wait for each other.
    std::shared_mutex handle_lock;
    UpnpapiDevice *handle = nullptr;  // null: not registered now
    bool down = false;                // the daemon took it down: not registered again
    // After handle_lock: what is kept, each request's send and record in one.
    std::mutex lock;
    upnpkit::Kept kept;
    std::vector<std::unique_ptr<UpnpkitLastChange>> last_changes;

    std::atomic<UpnpkitInfoFunc> info_func{nullptr};
    std::atomic<UpnpkitRestoredFunc> restored_func{nullptr};

    // The keeper.
    upnpkit::Wake wake;
    std::atomic<bool> stopping{false};
    // The action callbacks running now. While one runs the keeper sends none
    // of the device's changes, so that the action's changes are one event,
    // and marks what it held back for the callback's end to wake it; a
    // removal from another thread waits for them to end, since the end of a
    // callback still touches the device (DEVICEDOWN's is often the signal
    // for that removal).
    std::mutex callback_mutex;
    std::condition_variable callback_ended;
    int callbacks_running = 0;  // guarded by callback_mutex
    bool flush_held = false;    // guarded by callback_mutex
    std::thread keeper;

    // Sends a request with the handle; SEND without one. Caller holds handle_lock.
    template <typename Request>
    int with_handle(Request request) {
        if (down) return UPNPAPI_ERR_NOT_FOUND;
        if (!handle) return UPNPAPI_ERR_SEND;
        return request(handle);
    }
};

namespace upnpkit {

// A request of the kit: the handle in use, the records held.
struct Request {
    std::shared_lock<std::shared_mutex> handle;
    std::lock_guard<std::mutex> records;
    explicit Request(UpnpkitDevice *d) : handle(d->handle_lock), records(d->lock) {}
};

// Sends "description=URL" with the URL made for the web server's port now.
int publish_locked(UpnpapiDevice *handle, const KeptDescription &description);
// Wakes the keeper for changes to send, or, inside an action callback of
// the device, once the callback returns: an action's changes are one event.
void changes_pending(UpnpkitDevice *device);
// The keeper thread's body.
void keep(UpnpkitDevice *device);
// Registers the device with the daemon; caller holds handle_lock exclusively.
int register_device(UpnpkitDevice *device);
// The library's action callback of every kit device.
int32_t action_trampoline(void *context, UpnpapiDevice *handle, const char *field3, const char *field5,
                          const char *field6, const char *action, int argc, ActionArg *args);
int32_t info_trampoline(void *context, UpnpapiDevice *handle, const char *info);

}  // namespace upnpkit
