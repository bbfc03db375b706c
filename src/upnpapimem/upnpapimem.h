// Module upnpapimem: the device registry, the pending replies of requests,
// the queue of the daemon's messages and their dispatch to the application.
// Every thread reaches device records only through these operations.
//
// Results, here and in every internal header: what an exported call returns
// is a library code (UPNPAPI_*, UPNPAPI_OK being 0); any other int is a
// status, 0 when done and nonzero when not (then nothing is held and nothing
// changed), its nonzero values named on the declaration; a question answers
// with bool, a lookup with a pointer that is null for none.
#pragma once

#include "mirqutil.h"
#include "upnpapi.h"

#include <atomic>
#include <chrono>
#include <cstdint>

// One outstanding request on a device.
struct PendingReply {
    int32_t done;
    int32_t code;
    uint32_t seq;
    PendingReply *next;
    stringlist *values;
};

// One queued message of the daemon for a device.
struct DeviceEvent {
    int32_t kind;      // kEventAction or kEventInfo
    uint64_t arrival;  // when it was queued, counted over all devices
    char *msg_text;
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
    // Written under registry_sem (upnpapimem_set_info_callback).
    UpnpapiInfoFunc info_func;
    // Written before the record is listed, never after.
    void *app_context;
    // Written under registry_sem: the receiver and the dispatcher.
    int32_t device_down;
    // Written under registry_sem by the receiver (upnpapimem_set_device_strings).
    char *device_strings[kDeviceStrings];
    // Written under registry_sem: requesters add and remove, the receiver completes.
    PendingReply *pending;
    // Written under registry_sem: the receiver pushes, the dispatcher takes.
    DeviceEvent *events;
    // Written under registry_sem by the registry.
    UpnpapiDevice *next;
};

// Registry.
// Creates the registry semaphore. 0 created; -1 not.
int upnpapimem_init(const char *app_name);
// Frees the registry semaphore after its last holder. Always 0.
int upnpapimem_exit();
// Creates and lists a device. The record, or null (no memory, no registry).
UpnpapiDevice *upnpapimem_create_device(const char *identifier, const char *reg_text, const char *reg_extra,
                                        UpnpapiActionFunc action_func, void *app_context);
// Creates and lists a device unless one with this identifier is listed,
// in one hold of the registry. 0 created; 1 duplicate; -1 no memory or no
// registry.
int upnpapimem_create_unique_device(const char *identifier, const char *reg_text, const char *reg_extra,
                                    UpnpapiActionFunc action_func, void *app_context, UpnpapiDevice **device_out);
// A library code: UPNPAPI_OK, or UPNPAPI_ERR_NOT_FOUND when not listed.
int upnpapimem_destroy_device(UpnpapiDevice *device);
// A library code: UPNPAPI_OK, or UPNPAPI_ERR_NOT_FOUND when not listed.
int upnpapimem_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func);
// 0: the device is listed and the registry stays locked until
// upnpapimem_unlock(); 1: nothing held.
int upnpapimem_lock_device(UpnpapiDevice *device);
// 0 released; 1 this thread held nothing.
int upnpapimem_unlock();
// The listed device of this (escaped) identifier, or null.
UpnpapiDevice *upnpapimem_find_device(const char *identifier);
// The head of the list, the newest device; null when none is listed.
UpnpapiDevice *upnpapimem_first_device();
// Copies of the newest device's strings into the outputs given; an output
// whose string the device lacks is left alone. 0 copied; 1 no registry;
// UPNPAPI_ERR_NOT_FOUND no device listed.
int upnpapimem_get_device_strings(char **out1, char **out2, char **out3, char **out4, char **out5, char **out6);
// Keeps a copy of each non-empty text as the device's string of that place;
// an empty one leaves the kept string. 0 stored; 1 the device is not listed.
int upnpapimem_set_device_strings(UpnpapiDevice *device, const char *const texts[kDeviceStrings]);

// Pending replies.
// Records an entry for `seq`; take_lock 0 when the caller holds the
// registry. 0 recorded; 1 not (not listed, not up, no memory, no registry).
int upnpapimem_add_pending(UpnpapiDevice *device, uint32_t seq, int take_lock);
// True once the newest entry for `seq` is done; its code is then stored,
// and a copy of its values when they are asked for.
bool upnpapimem_poll_pending(UpnpapiDevice *device, uint32_t seq, int32_t *code_out, stringlist **values_out);
// Marks the newest entry for `seq` done and wakes its wait. 0 completed;
// 1 no such entry.
int upnpapimem_complete_pending(UpnpapiDevice *device, uint32_t seq, int32_t code, const stringlist *values);
// Completes the entry of the device of that identifier, found in the same
// hold; 0 done, 1 no such device or entry. The values become the entry's
// (freed when there is none), so that a reply's values are not copied.
int upnpapimem_complete_pending_of(const char *identifier, uint32_t seq, int32_t code, stringlist *values);
// Removes the newest entry for `seq`. 0 removed; 1 no such entry.
int upnpapimem_remove_pending(UpnpapiDevice *device, uint32_t seq);
// Poll and removal in one hold: true and the entry is gone, its values
// moved to *values_out (freed when that is null); false and nothing changed
// while it is not done.
bool upnpapimem_take_pending(UpnpapiDevice *device, uint32_t seq, int32_t *code_out, stringlist **values_out);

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

// Event queue and the dispatcher's work.
// Queues a copy of the text and wakes the dispatcher. 0 queued; 1 refused
// (not listed, not up, an action without callback, queue full, no memory).
int upnpapimem_queue_event(UpnpapiDevice *device, int32_t kind, const char *msg_text);
// The dispatcher's work, one item per pass until no device has any. Always 0.
int upnpapimem_process_events();
void upnpapimem_dispatch_action(const char *msg_text, UpnpapiActionFunc action_func, void *app_context,
                                UpnpapiDevice *device);
void upnpapimem_dispatch_info(const char *msg_text, UpnpapiInfoFunc info_func, void *app_context,
                              UpnpapiDevice *device);
