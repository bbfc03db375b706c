// Pending replies: where a requesting thread and the receiver thread meet.
// Every operation works under the registry lock on a listed device only.
#include "registry_lock.h"
#include "upnpapimem.h"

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

int add_entry(UpnpapiDevice *device, uint32_t seq) {
    UpnpapiDevice *listed = registry_listed(device);
    if (!listed || listed->device_down != kDeviceUp) return 1;
    auto *entry = static_cast<PendingReply *>(slab_dcalloc(1, sizeof(PendingReply), kModule, __LINE__));
    if (!entry) return 1;
    entry->seq = seq;
    entry->next = listed->pending;
    listed->pending = entry;
    return 0;
}

}  // namespace

int upnpapimem_add_pending(UpnpapiDevice *device, uint32_t seq, int take_lock) {
    if (!device || registry_semaphore() == 0) return 1;
    if (!take_lock) return add_entry(device, seq);
    RegistryLock lock;
    return lock.held() ? add_entry(device, seq) : 1;
}

bool upnpapimem_poll_pending(UpnpapiDevice *device, uint32_t seq, int32_t *code_out,
                             stringlist **values_out) {
    if (!device) return false;
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
    if (!link || !(*link)->done) return false;
    *code_out = (*link)->code;
    if (values_out) *values_out = stringlist_copy((*link)->values);
    return true;
}

int upnpapimem_complete_pending(UpnpapiDevice *device, uint32_t seq, int32_t code,
                                const stringlist *values) {
    if (!device) return 1;
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
    if (!link) return 1;
    PendingReply *entry = *link;
    entry->done = 1;
    entry->code = code;
    if (values) {
        stringlist_free(&entry->values);
        entry->values = stringlist_copy(values);
    }
    // Still under the registry lock: the requester's next poll sees the entry done.
    PendingWait::wake(listed, seq);
    return 0;
}

// Also without a registry: an entry whose request outlived the shutdown is
// not left on its device.
int upnpapimem_remove_pending(UpnpapiDevice *device, uint32_t seq) {
    if (!device) return 1;
    return with_list([device, seq] {
        UpnpapiDevice *listed = registry_listed(device);
        PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
        if (!link) return 1;
        PendingReply *entry = *link;
        *link = entry->next;
        stringlist_free(&entry->values);
        slab_cbcontext_free(entry, kModule, __LINE__);
        return 0;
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
    WaitBucket &bucket = bucket_for(seq_);
    std::unique_lock lock(bucket.mutex);
    const bool completed = cv_.wait_until(lock, deadline, [this] { return completed_; });
    completed_ = false;
    return completed;
}

// The waker holds the bucket's mutex while it touches a wait, and a wait
// leaves its list under that mutex: a requester that has given up is never
// touched.
void PendingWait::wake(const UpnpapiDevice *device, uint32_t seq) {
    WaitBucket &bucket = bucket_for(seq);
    std::lock_guard lock(bucket.mutex);
    for (PendingWait *wait = bucket.head; wait; wait = wait->next_) {
        if (wait->device_ != device || wait->seq_ != seq) continue;
        wait->completed_ = true;
        wait->cv_.notify_one();
    }
}

void PendingWait::wake_all() {
    for (WaitBucket &bucket : wait_buckets) {
        std::lock_guard lock(bucket.mutex);
        for (PendingWait *wait = bucket.head; wait; wait = wait->next_) {
            wait->completed_ = true;
            wait->cv_.notify_one();
        }
    }
}
