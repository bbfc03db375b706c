// Pending replies: where a requesting thread and the receiver thread meet.
// Every operation works under the registry lock on a listed device only.
#include "registry_lock.h"
#include "upnpapimem.h"

namespace {

constexpr const char *kModule = "pending_replies.cpp";

PendingReply **find_entry(UpnpapiDevice *device, uint32_t seq) {
    for (PendingReply **link = &device->pending; *link; link = &(*link)->next)
        if ((*link)->seq == seq) return link;
    return nullptr;
}

int add_entry(UpnpapiDevice *device, uint32_t seq) {
    UpnpapiDevice *listed = registry_listed(device);
    if (!listed || listed->device_down) return 1;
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

int upnpapimem_poll_pending(UpnpapiDevice *device, uint32_t seq, int32_t *code_out,
                            stringlist **values_out) {
    if (!device) return 0;
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
    if (!link || !(*link)->done) return 0;
    *code_out = (*link)->code;
    if (values_out) *values_out = stringlist_copy((*link)->values);
    return 1;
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
    return 0;
}

int upnpapimem_remove_pending(UpnpapiDevice *device, uint32_t seq) {
    if (!device) return 1;
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    PendingReply **link = listed ? find_entry(listed, seq) : nullptr;
    if (!link) return 1;
    PendingReply *entry = *link;
    *link = entry->next;
    stringlist_free(&entry->values);
    slab_cbcontext_free(entry, kModule, __LINE__);
    return 0;
}
