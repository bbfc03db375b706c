// The device registry: one list of device records under one semaphore.
#include "registry.h"
#include "registry_lock.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Keeps a singly linked list of device records and lets one thread at a time work on it, through a
// semaphore that exists only between start and shutdown. Records are built outside the lock,
// listed if their identifier is free, and from then on looked up by address or identifier in a
// fresh hold of the lock. Start and shutdown swap the semaphore under a separate mutex, taken
// before the semaphore. Shutdown leaves the list as it is, so removal can still end a record while
// there is no registry.
constexpr const char *kModule = "registry.cpp";

// Zero means there is no registry. Written only under registry_change, but read without it, so a
// value read here may be out of date by the time it is used.
std::atomic<csem_t> registry_sem{0};
UpnpapiDevice *device_list = nullptr;  // guarded by registry_sem
std::atomic<int> debug_handle{-1};
// Held while the registry comes or goes, and by the clean-ups that must
// also reach the list while there is no registry (see with_list).
std::mutex registry_change;

// Called with the registry held when its last device goes; set by each start.
std::atomic<void (*)()> emptied_hook{nullptr};

// Returns the semaphore now held, or 0 with nothing held.
csem_t take_registry(csem_t expected) {
    if (expected == 0 || csem_p(expected) != 0) return 0;
    // The wait may have lasted through a shutdown, which stores 0 before it lets waiters through;
    // a mismatch gives the semaphore back and counts as no registry.
    if (registry_sem.load() != expected) {
        csem_v(expected);
        return 0;
    }
    return expected;
}

// The record must be off the list, or never have been on it, since its entries, events and strings
// go with it.
void free_device(UpnpapiDevice *device) {
    while (PendingReply *entry = device->pending) {
        device->pending = entry->next;
        stringlist_free(&entry->values);
        slab_cbcontext_free(entry, kModule, __LINE__);
    }
    while (DeviceEvent *event = device->events) {
        device->events = event->next;
        stringlist_free(&event->fields);
        slab_cbcontext_free(event, kModule, __LINE__);
    }
    for (char *text : device->device_strings)
        if (text) slab_cbcontext_free(text, kModule, __LINE__);
    slab_cbcontext_free(device, kModule, __LINE__);
}

UpnpapiDevice *find_identifier(const char *identifier) {
    for (UpnpapiDevice *d = device_list; d; d = d->next)
        if (std::strncmp(d->identifier, identifier, kIdentifierSize) == 0) return d;
    return nullptr;
}

// The copies stop one byte short of each array and rely on the allocation being zeroed for the
// terminator: an identifier of 40 characters keeps its first 31.
UpnpapiDevice *new_record(const char *identifier, const char *reg_text, const char *reg_extra,
                          UpnpapiActionFunc action_func, void *app_context) {
    auto *device = static_cast<UpnpapiDevice *>(slab_dcalloc(1, sizeof(UpnpapiDevice), kModule, __LINE__));
    if (!device) return nullptr;
    std::strncpy(device->identifier, identifier, kIdentifierSize - 1);
    std::strncpy(device->reg_text, reg_text, kRegTextSize - 1);
    std::strncpy(device->reg_extra, reg_extra, kRegTextSize - 1);
    device->action_func = action_func;
    device->app_context = app_context;
    return device;
}

}  // namespace

RegistryStatus with_list(const std::function<RegistryStatus()> &change) {
    std::lock_guard guard(registry_change);
    // Only start and shutdown change the semaphore and both need the mutex held here, so the
    // answer stays true while `change` runs. For the same reason `change` must not call with_list,
    // registry_init or registry_exit.
    if (registry_sem.load() == 0) return change();
    RegistryLock lock;
    return lock.held() ? change() : RegistryStatus::NoRegistry;
}

RegistryLock::RegistryLock() : sem_(take_registry(registry_sem.load())) {}
RegistryLock::RegistryLock(csem_t expected) : sem_(take_registry(expected)) {}

void RegistryLock::release() {
    if (sem_ != 0) csem_v(sem_);
    // Cleared so that the destructor does not post a second time after an early release.
    sem_ = 0;
}

csem_t registry_semaphore() { return registry_sem.load(); }

// Compares addresses only, so a handle whose record was already freed is not read; null gives
// null.
UpnpapiDevice *registry_listed(const UpnpapiDevice *device) {
    for (UpnpapiDevice *d = device_list; d; d = d->next)
        if (d == device) return d;
    return nullptr;
}

UpnpapiDevice *registry_find(const char *identifier) { return find_identifier(identifier); }

UpnpapiDevice *registry_head() { return device_list; }

RegistryStatus registry_init(const char *app_name, void (*on_emptied)()) {
    if (debug_handle.load() < 0) debug_handle.store(debug_gethandle("upnpapimem"));
    char name[100];
    // A long name is cut: 99 characters fit, 13 go to the prefix, 86 are left for app_name.
    std::snprintf(name, sizeof name, "UPNPAPI_DATA_%s", app_name);
    std::printf("create sema %s\n", name);
    std::fflush(stdout);
    std::lock_guard guard(registry_change);
    emptied_hook.store(on_emptied);
    registry_sem.store(csem_alloc(1, 1, name));
    return registry_sem.load() != 0 ? RegistryStatus::Done : RegistryStatus::NoRegistry;
}

void registry_exit() {
    std::lock_guard guard(registry_change);
    csem_t sem = registry_sem.load();
    if (sem == 0) return;
    csem_p(sem);  // waits for a holder to finish
    // Cleared while the semaphore is still held, so that a thread let in by the post below finds
    // the mismatch in take_registry and backs out.
    registry_sem.store(0);
    csem_v(sem);
    csem_free(sem);
}

RegistryStatus registry_create_device(const char *identifier, const char *reg_text, const char *reg_extra,
                                      UpnpapiActionFunc action_func, void *app_context, UpnpapiDevice **device_out) {
    UpnpapiDevice *device = new_record(identifier, reg_text, reg_extra, action_func, app_context);
    if (!device) return RegistryStatus::NoMemory;
    RegistryLock lock;
    // Searches with the stored, possibly shortened identifier: two long ones that share their
    // first 31 characters are duplicates. Search and insertion share one hold, so two threads
    // cannot both list the same identifier.
    if (!lock.held() || find_identifier(device->identifier)) {
        // Read before the release, after which held() is false for both cases.
        const RegistryStatus status = lock.held() ? RegistryStatus::Duplicate : RegistryStatus::NoRegistry;
        lock.release();
        free_device(device);
        return status;
    }
    device->next = device_list;
    device_list = device;
    *device_out = device;
    return RegistryStatus::Done;
}

// Also without a registry: a registration or removal whose wait outlived
// the shutdown still ends its record, or the identifier stays taken.
RegistryStatus registry_destroy_device(UpnpapiDevice *device) {
    return with_list([device] {
        for (UpnpapiDevice **link = &device_list; *link; link = &(*link)->next) {
            if (*link != device) continue;
            *link = device->next;
            // Freed before the hook runs, which therefore finds the list already empty. The hook
            // runs inside with_list and is bound by the same limits as `change`.
            free_device(device);
            if (!device_list)
                if (void (*emptied)() = emptied_hook.load()) emptied();
            return RegistryStatus::Done;
        }
        return RegistryStatus::NotListed;
    });
}

RegistryStatus registry_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func) {
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    if (!listed) return RegistryStatus::NotListed;
    listed->info_func = info_func;
    return RegistryStatus::Done;
}

RegistryStatus registry_mark_down(const char *identifier) {
    if (!identifier) return RegistryStatus::NotListed;
    RegistryLock lock;
    UpnpapiDevice *device = lock.held() ? find_identifier(identifier) : nullptr;
    if (!device) return RegistryStatus::NotListed;
    // A device already being announced down stays so: announced once.
    if (device->device_down == kDeviceUp) device->device_down = kDeviceDownReported;
    return RegistryStatus::Done;
}

// The lock is gone on return, so the record may be destroyed before the caller uses it; pass the
// handle to operations that look it up again.
UpnpapiDevice *registry_find_device(const char *identifier) {
    if (!identifier) return nullptr;
    RegistryLock lock;
    return lock.held() ? find_identifier(identifier) : nullptr;
}

UpnpapiDevice *registry_first_device() {
    RegistryLock lock;
    return lock.held() ? device_list : nullptr;
}

RegistryStatus registry_get_device_strings(char **out1, char **out2, char **out3, char **out4, char **out5,
                                           char **out6) {
    RegistryLock lock;
    if (!lock.held()) return RegistryStatus::NoRegistry;
    if (!device_list) return RegistryStatus::NotListed;
    char **outputs[kDeviceStrings] = {out1, out2, out3, out4, out5, out6};
    // Copied within the hold, because the receiver may replace a string once it ends. The copies
    // belong to the caller.
    for (int i = 0; i < kDeviceStrings; ++i)
        if (outputs[i] && device_list->device_strings[i])
            *outputs[i] = slab_dstrdup(device_list->device_strings[i], kModule, __LINE__);
    return RegistryStatus::Done;
}
