// Pending replies: where a requesting thread and the receiver thread meet.
// Every operation works under the registry lock on a listed device only.
#include "futex_wait.h"
#include "registry.h"
#include "registry_lock.h"

#include <cstring>
#include <mutex>

namespace {

constexpr const char *kModule = "pending_replies.cpp";

// Waits are spread over a few lists by number, so that requesters of
// different numbers rarely meet on one mutex.
constexpr uint32_t kWaitBuckets = 16;

struct WaitBucket {
    std::mutex mutex;
    PendingWait *head = nullptr;  // guarded by mutex
};

WaitBucket wait_buckets[kWaitBuckets];

WaitBucket &bucket_for(uint32_t seq) { return wait_buckets[seq % kWaitBuckets]; }

PendingReply **find_entry(UpnpapiDevice *device, uint32_t seq) {
    for (PendingReply **link = &device->pending; *link; link = &(*link)->next)
        if ((*link)->seq == seq) return link;
    return nullptr;
}

void free_entry(PendingReply *entry) {
    stringlist_free(&entry->values);
    slab_cbcontext_free(entry, kModule, __LINE__);
}

// Marks the entry done under the held lock; the caller wakes its wait
// once the lock is let go, so that the requester's next poll takes it
// without waiting for this thread.
PendingReply *mark_done(UpnpapiDevice *listed, uint32_t seq, int32_t code) {
    PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
    if (!link) return nullptr;
    (*link)->done = 1;
    (*link)->code = code;
    return *link;
}

}  // namespace

RegistryStatus registry_add_pending(UpnpapiDevice *device, uint32_t seq, char (&identifier)[kIdentifierSize]) {
    if (!device) return RegistryStatus::Refused;
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    if (!listed || listed->device_down != kDeviceUp) return RegistryStatus::Refused;
    auto *entry = static_cast<PendingReply *>(slab_dcalloc(1, sizeof(PendingReply), kModule, __LINE__));
    if (!entry) return RegistryStatus::Refused;
    entry->seq = seq;
    entry->next = listed->pending;
    listed->pending = entry;
    std::memcpy(identifier, listed->identifier, kIdentifierSize);
    return RegistryStatus::Done;
}

RegistryStatus registry_complete_pending(UpnpapiDevice *device, uint32_t seq, int32_t code, const stringlist *values) {
    if (!device) return RegistryStatus::NoEntry;
    {
        RegistryLock lock;
        PendingReply *entry = lock.held() ? mark_done(registry_listed(device), seq, code) : nullptr;
        if (!entry) return RegistryStatus::NoEntry;
        if (values) {
            stringlist_free(&entry->values);
            entry->values = stringlist_copy(values);
        }
    }
    PendingWait::wake(device, seq);
    return RegistryStatus::Done;
}

RegistryStatus registry_complete_pending_of(const char *identifier, uint32_t seq, int32_t code, stringlist *values) {
    UpnpapiDevice *device = nullptr;
    {
        RegistryLock lock;
        device = lock.held() && identifier ? registry_find(identifier) : nullptr;
        PendingReply *entry = mark_done(device, seq, code);
        if (!entry) {
            stringlist_free(&values);
            return RegistryStatus::NoEntry;
        }
        if (values) {
            stringlist_free(&entry->values);
            entry->values = values;
        }
    }
    PendingWait::wake(device, seq);
    return RegistryStatus::Done;
}

bool registry_take_pending(UpnpapiDevice *device, uint32_t seq, int32_t *code_out, stringlist **values_out) {
    if (!device) return false;
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
    if (!link || !(*link)->done) return false;
    PendingReply *entry = *link;
    *link = entry->next;
    *code_out = entry->code;
    if (values_out) {
        *values_out = entry->values;
        entry->values = nullptr;
    }
    free_entry(entry);
    return true;
}

// Also without a registry: an entry whose request outlived the shutdown is
// not left on its device.
RegistryStatus registry_remove_pending(UpnpapiDevice *device, uint32_t seq) {
    if (!device) return RegistryStatus::NoEntry;
    return with_list([device, seq] {
        UpnpapiDevice *listed = registry_listed(device);
        PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
        if (!link) return RegistryStatus::NoEntry;
        PendingReply *entry = *link;
        *link = entry->next;
        free_entry(entry);
        return RegistryStatus::Done;
    });
}

PendingWait::PendingWait(const UpnpapiDevice *device, uint32_t seq) : device_(device), seq_(seq) {
    WaitBucket &bucket = bucket_for(seq);
    std::lock_guard lock(bucket.mutex);
    next_ = bucket.head;
    bucket.head = this;
}

PendingWait::~PendingWait() {
    WaitBucket &bucket = bucket_for(seq_);
    std::lock_guard lock(bucket.mutex);
    for (PendingWait **link = &bucket.head; *link; link = &(*link)->next_) {
        if (*link != this) continue;
        *link = next_;
        break;
    }
}

bool PendingWait::wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const uint32_t wakes = wakes_.load();
        if (wakes != seen_) {
            seen_ = wakes;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Announced before the kernel looks at the word: a waker that counts
        // after this sees the flag and wakes; one that counted before has
        // changed the word and the sleep does not begin.
        sleeping_.store(true);
        futex_wait_until(&wakes_, seen_, deadline);
        sleeping_.store(false);
    }
}

std::atomic<uint32_t> *PendingWait::count_wake() {
    wakes_.fetch_add(1);
    return sleeping_.load() ? &wakes_ : nullptr;
}

// The waker holds the bucket's mutex while it touches a wait, and a wait
// leaves its list under that mutex: a requester that has given up is never
// touched. The futex wake itself comes after the mutex, so that the woken
// requester never blocks on it; should the wait be gone by then, the wake
// only ends a later sleep on that word early, which looks again.
void PendingWait::wake(const UpnpapiDevice *device, uint32_t seq) {
    WaitBucket &bucket = bucket_for(seq);
    std::atomic<uint32_t> *sleeper = nullptr;
    {
        std::lock_guard lock(bucket.mutex);
        for (PendingWait *wait = bucket.head; wait; wait = wait->next_) {
            if (wait->device_ != device || wait->seq_ != seq) continue;
            sleeper = wait->count_wake();
            break;
        }
    }
    if (sleeper) futex_wake_one(sleeper);
}

void PendingWait::wake_all() {
    for (WaitBucket &bucket : wait_buckets) {
        std::lock_guard lock(bucket.mutex);
        for (PendingWait *wait = bucket.head; wait; wait = wait->next_)
            if (std::atomic<uint32_t> *sleeper = wait->count_wake()) futex_wake_one(sleeper);
    }
}
