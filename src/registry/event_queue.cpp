// The queue of the daemon's messages per device, and the dispatcher's next
// piece of work taken from it: one at a time, in the order the messages
// arrived.
#include "registry.h"
#include "registry_lock.h"

#include <algorithm>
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
// messages of up to 8 KB each wait per device, and at most this many
// fields in all. Each field is a list element and a text of its own, so a
// message of nothing but separators would otherwise hold some 64 times its
// size; the field bound keeps a device's queue near 256 times 8 KB.
constexpr int kMaxQueuedEvents = 256;
constexpr size_t kMaxQueuedFields = 32768;

// The arrival number of the next queued message; under the registry lock.
uint64_t next_arrival = 0;

RegistryStatus queue_locked(UpnpapiDevice *device, int32_t kind, MessageFields &fields) {
    UpnpapiDevice *listed = registry_listed(device);
    if (!listed || listed->device_down != kDeviceUp || (kind == kEventAction && !listed->action_func))
        return RegistryStatus::Refused;
    const size_t field_count = fields.count();
    int queued = 0;
    size_t queued_fields = field_count;
    DeviceEvent **tail = &listed->events;
    for (; *tail; tail = &(*tail)->next) {
        queued_fields += (*tail)->field_count;
        if (++queued >= kMaxQueuedEvents || queued_fields > kMaxQueuedFields) return RegistryStatus::Refused;
    }
    if (queued_fields > kMaxQueuedFields) return RegistryStatus::Refused;
    auto *event = static_cast<DeviceEvent *>(slab_dcalloc(1, sizeof(DeviceEvent), kModule, __LINE__));
    if (!event) return RegistryStatus::Refused;
    event->kind = kind;
    event->field_count = field_count;
    event->fields = fields.release();
    // Appended: the later of two settings must win, and the daemon's
    // actions run as it sent them.
    event->arrival = next_arrival++;
    *tail = event;
    return RegistryStatus::Done;
}

}  // namespace

RegistryStatus registry_queue_event(UpnpapiDevice *device, int32_t kind, MessageFields &fields) {
    if (!device || !fields.split()) return RegistryStatus::Refused;
    RegistryLock lock;
    return lock.held() ? queue_locked(device, kind, fields) : RegistryStatus::Refused;
}

DeviceWork registry_take_work(csem_t registry) {
    DeviceWork work;
    RegistryLock lock(registry);
    if (!lock.held()) return work;
    UpnpapiDevice *oldest = nullptr;
    for (UpnpapiDevice *device = registry_head(); device; device = device->next) {
        if (device->device_down == kDeviceDownAnnounced) {
            if (being_announced(device)) continue;
            lock.release();
            registry_destroy_device(device);
            work.kind = DeviceWork::Kind::Destroyed;
            return work;
        }
        if (device->device_down == kDeviceDownReported) {
            device->device_down = kDeviceDownAnnounced;
            set_announcing(device, true);
            work.kind = DeviceWork::Kind::DeviceDown;
            work.device = device;
            work.action_func = device->action_func;
            work.app_context = device->app_context;
            return work;
        }
        if (device->events && (!oldest || device->events->arrival < oldest->events->arrival)) oldest = device;
    }
    if (!oldest) return work;
    work.kind = DeviceWork::Kind::Event;
    work.event = oldest->events;
    oldest->events = work.event->next;
    work.device = oldest;
    work.action_func = oldest->action_func;
    work.info_func = oldest->info_func;
    work.app_context = oldest->app_context;
    return work;
}

void registry_end_device_down(UpnpapiDevice *device) {
    registry_destroy_device(device);
    set_announcing(device, false);
}

void registry_free_event(DeviceEvent *event) {
    if (!event) return;
    stringlist_free(&event->fields);
    slab_cbcontext_free(event, kModule, __LINE__);
}
