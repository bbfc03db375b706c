// The registry: the device records, the pending replies of requests and the
// queue of the daemon's messages per device. It stores and finds; it sends
// nothing and calls no application code. Every thread reaches device
// records only through these operations.
#pragma once

#include "mirqutil.h"
#include "upnpapi.h"
#include "wire/message_fields.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// One outstanding request on a device.
struct PendingReply {
    int32_t done;
    int32_t code;
    uint32_t seq;
    PendingReply *next;
    stringlist *values;
};

// What a registry operation did. Any result but Done means that nothing is
// held and nothing changed.
enum class RegistryStatus {
    Done,
    NoRegistry,  // the library does not run (or stops meanwhile)
    NotListed,   // the device is not, or no longer, listed
    Duplicate,   // a device of that identifier is listed
    NoEntry,     // no pending entry of that number
    Refused,     // not up, an action without callback, queue full, no memory
    NoMemory,
};

// One queued message of the daemon for a device.
struct DeviceEvent {
    int32_t kind;        // kEventAction or kEventInfo
    uint64_t arrival;    // when it was queued, counted over all devices
    stringlist *fields;  // the message as the receiver split it
    size_t field_count;  // the length of that list
    DeviceEvent *next;
};

constexpr int32_t kEventAction = 0;
constexpr int32_t kEventInfo = 1;
constexpr int kDeviceStrings = 6;
constexpr size_t kIdentifierSize = 32;
constexpr size_t kRegTextSize = 256;

// device_down: the daemon's DEVDOWN moves a device from up to reported (the
// receiver); the dispatcher moves it to announced before it calls the
// application with DEVICEDOWN, and destroys it after. A device that is not
// up takes no new request and no new message.
constexpr int32_t kDeviceUp = 0;
constexpr int32_t kDeviceDownReported = 1;
constexpr int32_t kDeviceDownAnnounced = 2;

// A record may be destroyed by any thread at any time; a field is read only
// under registry_sem on a record found listed, unless it says otherwise.
struct UpnpapiDevice {
    // Written before the record is listed, never after.
    char identifier[kIdentifierSize];
    char reg_extra[kRegTextSize];
    char reg_text[kRegTextSize];
    UpnpapiActionFunc action_func;
    // Written under registry_sem (registry_set_info_callback).
    UpnpapiInfoFunc info_func;
    // Written before the record is listed, never after.
    void *app_context;
    // Written under registry_sem: the receiver and the dispatcher.
    int32_t device_down;
    // Written under registry_sem by the receiver (registry_set_device_strings).
    char *device_strings[kDeviceStrings];
    // Written under registry_sem: requesters add and remove, the receiver completes.
    PendingReply *pending;
    // Written under registry_sem: the receiver pushes, the dispatcher takes.
    DeviceEvent *events;
    // Written under registry_sem by the registry.
    UpnpapiDevice *next;
};

// Registry.
// Creates the registry semaphore; `on_emptied`, if any, is called with the
// registry held whenever its last device goes. Done or NoRegistry.
RegistryStatus registry_init(const char *app_name, void (*on_emptied)());
// Frees the registry semaphore after its last holder.
void registry_exit();
// The semaphore of the current registry, 0 when there is none: work begun
// under one registry asks for it by this token, so that it never goes on
// under the next.
csem_t registry_semaphore();
// Creates and lists a device unless one with this identifier is listed,
// in one hold of the registry. Done, Duplicate, NoMemory or NoRegistry.
RegistryStatus registry_create_device(const char *identifier, const char *reg_text, const char *reg_extra,
                                      UpnpapiActionFunc action_func, void *app_context, UpnpapiDevice **device_out);
// Also without a registry. Done, NotListed, or NoRegistry when a registry
// that is going away cannot be taken.
RegistryStatus registry_destroy_device(UpnpapiDevice *device);
// Done, or NotListed.
RegistryStatus registry_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func);
// The listed device of this (escaped) identifier, or null.
UpnpapiDevice *registry_find_device(const char *identifier);
// The head of the list, the newest device; null when none is listed.
UpnpapiDevice *registry_first_device();
// Copies of the newest device's strings into the outputs given; an output
// whose string the device lacks is left alone. Done, NoRegistry, or
// NotListed when no device is listed.
RegistryStatus registry_get_device_strings(char **out1, char **out2, char **out3, char **out4, char **out5,
                                           char **out6);
// Keeps a copy of each non-empty text as the device's string of that place;
// an empty one leaves the kept string. Done, or NotListed.
RegistryStatus registry_set_device_strings(UpnpapiDevice *device, const char *const texts[kDeviceStrings]);
// The daemon's DEVDOWN for the device of that (escaped) identifier: an up
// device becomes reported down; one already down stays as it is. Done, or
// NotListed.
RegistryStatus registry_mark_down(const char *identifier);

// Pending replies.
// Records an entry for `seq` on an up device and copies its identifier, in
// one hold: the request is then formatted without the registry. Done, or
// Refused (not listed, not up, no memory, no registry).
RegistryStatus registry_add_pending(UpnpapiDevice *device, uint32_t seq, char (&identifier)[kIdentifierSize]);
// Marks the newest entry for `seq` done and wakes its wait. Done, or
// NoEntry (also when the device is not listed).
RegistryStatus registry_complete_pending(UpnpapiDevice *device, uint32_t seq, int32_t code, const stringlist *values);
// Completes the entry of the device of that identifier, found in the same
// hold; Done, or NoEntry. The values become the entry's (freed when there
// is none), so that a reply's values are not copied.
RegistryStatus registry_complete_pending_of(const char *identifier, uint32_t seq, int32_t code, stringlist *values);
// Removes the newest entry for `seq`. Done, or NoEntry.
RegistryStatus registry_remove_pending(UpnpapiDevice *device, uint32_t seq);
// Takes a done entry: true and the entry is gone, its code stored and its
// values moved to *values_out (freed when that is null); false and nothing
// changed while it is not done.
bool registry_take_pending(UpnpapiDevice *device, uint32_t seq, int32_t *code_out, stringlist **values_out);

// A requester's wait for the completion of its entry, so that it need not
// sleep out a whole poll interval. It is kept apart from the entry: an entry
// that outlives its requester (the registry was shut down before it could be
// removed) then never points at a finished wait. Register it before the
// first poll; a completion wakes it at most once, and only a completion of
// this device's entry `seq` does.
class PendingWait {
public:
    PendingWait(const UpnpapiDevice *device, uint32_t seq);
    ~PendingWait();
    PendingWait(const PendingWait &) = delete;
    PendingWait &operator=(const PendingWait &) = delete;

    // Returns at `deadline`, or earlier once the entry has been completed
    // since the last return (then true).
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // Whether a completion (or wake_all) has reached this wait since it was
    // registered: until then its entry cannot be done, and a poll would only
    // take the registry lock for nothing.
    bool woken() const { return wakes_.load() != 0; }
    // Ends the current interval of every wait, as a completion would.
    static void wake_all();
    // The completion of the device's entry `seq` reaching its wait; called
    // after the entry was marked done, outside the registry lock.
    static void wake(const UpnpapiDevice *device, uint32_t seq);

private:
    // Moves the count on under the bucket's mutex; the caller wakes the
    // returned word, if any, after letting go of the mutex.
    std::atomic<uint32_t> *count_wake();

    const UpnpapiDevice *device_;
    uint32_t seq_;
    // The futex word: completions so far. Only the waiting thread reads
    // seen_ and sets sleeping_.
    std::atomic<uint32_t> wakes_{0};
    std::atomic<bool> sleeping_{false};
    uint32_t seen_ = 0;
    PendingWait *next_ = nullptr;  // guarded by the bucket's mutex
};

// Event queue.
// Queues the message: Done, and the event has taken the fields; or Refused
// (not listed, not up, an action without callback, queue full, no memory,
// no registry), and they stay the caller's.
RegistryStatus registry_queue_event(UpnpapiDevice *device, int32_t kind, MessageFields &fields);

// The dispatcher's next piece of work, taken under the registry it was
// begun under; the callback and context are copies taken in that hold.
struct DeviceWork {
    enum class Kind {
        None,        // no device has anything to do (or the registry is gone)
        Destroyed,   // a device left announced by an earlier run was destroyed
        DeviceDown,  // announce the device down, then end it (registry_end_device_down)
        Event,       // hand `event` to the application, then free it (registry_free_event)
    };
    Kind kind = Kind::None;
    UpnpapiDevice *device = nullptr;
    UpnpapiActionFunc action_func = nullptr;
    UpnpapiInfoFunc info_func = nullptr;
    void *app_context = nullptr;
    DeviceEvent *event = nullptr;
};
// A device taken down comes first; else the oldest waiting message of all
// devices, so that messages run in the order they arrived.
DeviceWork registry_take_work(csem_t registry);
// After the down announcement: the device is destroyed and its mark goes.
void registry_end_device_down(UpnpapiDevice *device);
void registry_free_event(DeviceEvent *event);
