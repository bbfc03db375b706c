// Registry helpers for the tests that drive the library's internals: what
// a test needs to set up and look at, and the library itself never does.
#pragma once

#include "registry/registry.h"
#include "registry/registry_lock.h"

#include <cstdint>
#include <string>

namespace upnpapi_test {

// Creates and lists a device; null when it cannot.
inline UpnpapiDevice *listed_device(const char *identifier, const char *reg_text, const char *reg_extra,
                                    UpnpapiActionFunc action_func, void *app_context) {
    UpnpapiDevice *device = nullptr;
    return registry_create_device(identifier, reg_text, reg_extra, action_func, app_context, &device) ==
                   RegistryStatus::Done
               ? device
               : nullptr;
}

// Queues a message as the receiver does, split from its text.
inline RegistryStatus queue_event(UpnpapiDevice *device, int32_t kind, const char *text) {
    MessageFields fields(text);
    return registry_queue_event(device, kind, fields);
}

// A queued message's fields joined by ':' again (unescaped).
inline std::string joined(const stringlist *fields) {
    std::string text;
    for (const stringlist *f = fields; f; f = f->next) {
        if (f != fields) text += ':';
        text += f->text;
    }
    return text;
}

// Records a pending entry, as a request does; false when refused.
inline bool add_pending(UpnpapiDevice *device, uint32_t seq) {
    char identifier[kIdentifierSize];
    return registry_add_pending(device, seq, identifier) == RegistryStatus::Done;
}

// True once the newest entry for `seq` is done; its code is then stored,
// and a copy of its values when they are asked for. The entry stays.
inline bool poll_pending(UpnpapiDevice *device, uint32_t seq, int32_t *code_out, stringlist **values_out) {
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    if (!listed) return false;
    for (PendingReply *entry = listed->pending; entry; entry = entry->next) {
        if (entry->seq != seq) continue;
        if (!entry->done) return false;
        *code_out = entry->code;
        if (values_out) *values_out = stringlist_copy(entry->values);
        return true;
    }
    return false;
}

// Runs `use` on the listed record under the registry lock; false, and
// nothing run, when it is not listed.
template <typename Use>
bool with_listed(UpnpapiDevice *device, Use use) {
    RegistryLock lock;
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    if (!listed) return false;
    use(*listed);
    return true;
}

}  // namespace upnpapi_test
