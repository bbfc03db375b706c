// The registry semaphore as a scoped lock. Shutdown may free the semaphore
// while another thread is about to take it: a lock is only held when the
// semaphore it took is still the registry's after taking it, so a thread
// that raced with shutdown sees "no registry" and touches nothing.
#pragma once

#include "registry.h"

#include <functional>

class RegistryLock {
public:
    RegistryLock();
    // Only succeeds on the registry of `expected`, so that work begun under
    // one run of the library never continues under the next.
    explicit RegistryLock(csem_t expected);
    ~RegistryLock() { release(); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;

    bool held() const { return sem_ != 0; }
    void release();

private:
    csem_t sem_ = 0;
};

// Runs `change` on the device list under the registry lock, or, while there
// is no registry, under the lock of its coming and going, so that no
// registry appears meanwhile. For clean-ups that must not be lost to a
// shutdown. NoRegistry when the registry lock cannot be taken.
RegistryStatus with_list(const std::function<RegistryStatus()> &change);
// The listed record equal to the handle, or null. Needs a held lock.
UpnpapiDevice *registry_listed(const UpnpapiDevice *device);
// The listed record of that identifier, or null. Needs a held lock.
UpnpapiDevice *registry_find(const char *identifier);
// The head of the device list. Needs a held lock.
UpnpapiDevice *registry_head();
