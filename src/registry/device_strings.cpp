// The daemon's strings for a device, from its answer to the registration.
#include "registry.h"
#include "registry_lock.h"

namespace {

constexpr const char *kModule = "device_strings.cpp";

}  // namespace

// Every entry of texts must be non-null, since its first character is read unchecked.
RegistryStatus registry_set_device_strings(UpnpapiDevice *device, const char *const texts[kDeviceStrings]) {
    RegistryLock lock;
    // The caller found the device under an earlier hold of the lock, so it is looked up again
    // before anything is written to it.
    UpnpapiDevice *listed = lock.held() ? registry_listed(device) : nullptr;
    if (!listed) return RegistryStatus::NotListed;
    for (int i = 0; i < kDeviceStrings; ++i) {
        // An empty text keeps the string already stored.
        if (!*texts[i]) continue;
        if (listed->device_strings[i]) slab_cbcontext_free(listed->device_strings[i], kModule, __LINE__);
        listed->device_strings[i] = slab_dstrdup(texts[i], kModule, __LINE__);
    }
    return RegistryStatus::Done;
}
