// The queue of the daemon's messages per device and the dispatcher's work:
// one item per pass, in the order the messages arrived.
#include "registry_lock.h"
#include "upnpapimem.h"

#include "upnpapi/channel.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr const char *kModule = "event_queue.cpp";

// Devices whose down announcement is running. A dispatcher held up in it
// may outlive its run of the library; the next run must neither announce
// the device again nor destroy it under the callback, but destroys it once
// the announcement has returned into a library that was stopped.
std::mutex announcing_mutex;
std::vector<const UpnpapiDevice *> announcing;

bool being_announced(const UpnpapiDevice *device) {
    std::lock_guard lock(announcing_mutex);
    return std::find(announcing.begin(), announcing.end(), device) != announcing.end();
}

void set_announcing(const UpnpapiDevice *device, bool on) {
    std::lock_guard lock(announcing_mutex);
    if (on) {
        // No exception may leave the dispatcher thread; without memory the
        // mark is lost, which only weakens the guard against a second run.
        try {
            announcing.push_back(device);
        } catch (const std::bad_alloc &) {
        }
    } else if (auto it = std::find(announcing.begin(), announcing.end(), device); it != announcing.end()) {
        announcing.erase(it);
    }
}

// A daemon that floods a device whose callback is held up gets refusals
// (code 2) instead of growing the queue without end: at most this many
// texts of up to 8 KB each wait per device.
constexpr int kMaxQueuedEvents = 256;

// The arrival number of the next queued message; under the registry lock.
uint64_t next_arrival = 0;

int queue_locked(UpnpapiDevice *device, int32_t kind, const char *msg_text) {
    UpnpapiDevice *listed = registry_listed(device);
    if (!listed || listed->device_down != kDeviceUp || (kind == kEventAction && !listed->action_func)) return 1;
    int queued = 0;
    DeviceEvent **tail = &listed->events;
    for (; *tail; tail = &(*tail)->next)
        if (++queued >= kMaxQueuedEvents) return 1;
    auto *event = static_cast<DeviceEvent *>(slab_dcalloc(1, sizeof(DeviceEvent), kModule, __LINE__));
    if (!event) return 1;
    event->kind = kind;
    event->msg_text = slab_dstrdup(msg_text, kModule, __LINE__);
    if (!event->msg_text) {
        // A message without its text could be neither dispatched nor answered.
        slab_cbcontext_free(event, kModule, __LINE__);
        return 1;
    }
    // Appended: the later of two settings must win, and the daemon's
    // actions run as it sent them.
    event->arrival = next_arrival++;
    *tail = event;
    return 0;
}

// One pass; false when no device had anything to do. A device taken down
// is dealt with first; else the oldest waiting message of all devices runs.
bool process_one(csem_t registry) {
    RegistryLock lock(registry);
    if (!lock.held()) return false;
    UpnpapiDevice *oldest = nullptr;
    for (UpnpapiDevice *device = registry_head(); device; device = device->next) {
        UpnpapiActionFunc action_func = device->action_func;
        void *app_context = device->app_context;
        if (device->device_down == kDeviceDownAnnounced) {
            if (being_announced(device)) continue;
            lock.release();
            upnpapimem_destroy_device(device);
            return true;
        }
        if (device->device_down == kDeviceDownReported) {
            device->device_down = kDeviceDownAnnounced;
            set_announcing(device, true);
            char text[512];
            std::snprintf(text, sizeof text, "%s:0:0:0.0.0.0:0:0.0.0.0:0:DEVICEDOWN", device->identifier);
            lock.release();
            upnpapimem_dispatch_action(text, action_func, app_context, device);
            upnpapimem_destroy_device(device);
            set_announcing(device, false);
            return true;
        }
        if (device->events && (!oldest || device->events->arrival < oldest->events->arrival)) oldest = device;
    }
    if (!oldest) return false;
    DeviceEvent *event = oldest->events;
    oldest->events = event->next;
    UpnpapiActionFunc action_func = oldest->action_func;
    UpnpapiInfoFunc info_func = oldest->info_func;
    void *app_context = oldest->app_context;
    lock.release();
    if (event->kind == kEventInfo)
        upnpapimem_dispatch_info(event->msg_text, info_func, app_context, oldest);
    else
        upnpapimem_dispatch_action(event->msg_text, action_func, app_context, oldest);
    if (event->msg_text) slab_cbcontext_free(event->msg_text, kModule, __LINE__);
    slab_cbcontext_free(event, kModule, __LINE__);
    return true;
}

}  // namespace

int upnpapimem_queue_event(UpnpapiDevice *device, int32_t kind, const char *msg_text) {
    if (!device || registry_semaphore() == 0) return 1;
    int result = 1;
    {
        RegistryLock lock;
        if (lock.held()) result = queue_locked(device, kind, msg_text);
    }
    upnpapi_wake_dispatcher();
    return result;
}

int upnpapimem_process_events() {
    // Work begun under this registry ends with it: after a shutdown (and a
    // new start) a dispatcher that was held up in a callback stops here.
    csem_t registry = registry_semaphore();
    if (registry == 0) return 0;
    while (process_one(registry)) {
    }
    return 0;
}
