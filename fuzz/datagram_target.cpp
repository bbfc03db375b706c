// One or more datagrams as the receiver thread reads them, handled with
// devices registered, requests waiting and callbacks set, then dispatched.
//
// Input: datagrams separated by '\n'. Byte 0 of each datagram (the marker,
// which the library does not read) chooses its sender: daemon, another
// socket or none. Bit 0x40 of the very first byte makes one allocation of
// the input fail, bits 0x3c choosing which. After every input all devices
// are destroyed and the allocator must be back where it started.
#include "dispatch/dispatch.h"
#include "registry/registry.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char *kDaemonPath = "/var/tmp/me_upnpd.ctl";
constexpr const char *kOtherPath = "/var/tmp/me_other.ctl";
constexpr uint32_t kWaitingSeqs = 4;
constexpr size_t kMaxDatagrams = 16;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "datagram target: %s\n", what);
    std::abort();
}

// Everything the callbacks are handed must be readable to its end.
void touch(const char *text) {
    if (text) (void)std::strlen(text);
}

int32_t on_action(void *, UpnpapiDevice *device, const char *f3, const char *f5, const char *f6, const char *name,
                  int count, ActionArg *args) {
    if (!device) fail("action without device");
    touch(f3);
    touch(f5);
    touch(f6);
    touch(name);
    int listed = 0;
    for (ActionArg *a = args; a; a = a->next, ++listed) {
        touch(a->arg_name);
        touch(a->arg_value);
    }
    if (listed != count) fail("arg_count differs from the argument list");
    return count;
}

int32_t on_info(void *, UpnpapiDevice *, const char *info) {
    if (!info) fail("info callback with a null text");
    touch(info);
    return 7;
}

// Identifiers in their kept (escaped) form.
struct DeviceSetup {
    const char *identifier;
    bool action;
    bool info;
};
constexpr DeviceSetup kDevices[] = {
    {"dev", true, true},
    {"d\\:x", true, false},
    {"noact", false, true},
    {"uuid:1", true, true},  // never matches: a kept identifier has no bare ':'
};

std::vector<UpnpapiDevice *> register_devices() {
    std::vector<UpnpapiDevice *> devices;
    for (const DeviceSetup &setup : kDevices) {
        UpnpapiDevice *device = nullptr;
        if (registry_create_device(setup.identifier, "reg", "", setup.action ? on_action : nullptr, nullptr, &device) !=
            RegistryStatus::Done)
            fail("device not created");
        if (setup.info) registry_set_info_callback(device, on_info);
        char identifier[kIdentifierSize];
        for (uint32_t seq = 0; seq < kWaitingSeqs; ++seq) registry_add_pending(device, seq, identifier);
        registry_add_pending(device, 4294967295u, identifier);
        devices.push_back(device);
    }
    return devices;
}

// What a waiting requester would do: take every done entry, remove the rest.
void finish_requests(const std::vector<UpnpapiDevice *> &devices) {
    for (UpnpapiDevice *device : devices) {
        for (uint32_t seq : {0u, 1u, 2u, 3u, 4294967295u}) {
            int32_t code = 0;
            stringlist *values = nullptr;
            if (registry_take_pending(device, seq, &code, &values)) {
                if (values && stringlist_len(values) != 3) fail("a GETVAR reply does not carry three values");
                stringlist_free(&values);
            } else {
                registry_remove_pending(device, seq);
            }
        }
    }
}

const char *sender_of(uint8_t marker) {
    switch (marker & 3) {
    case 1: return kOtherPath;
    case 2: return nullptr;
    default: return kDaemonPath;
    }
}

void handle(const uint8_t *data, size_t size) {
    // The receiver reads at most this many bytes of one datagram.
    unsigned char buffer[kMaxMessage];
    size = size > kMaxMessage ? kMaxMessage : size;
    std::memcpy(buffer, data, size);
    std::memset(buffer + size, 0xA5, sizeof buffer - size);  // no help from zeroed bytes
    dispatch_datagram(buffer, static_cast<ssize_t>(size), size ? sender_of(buffer[0]) : kDaemonPath);
    dispatch_work();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (registry_init("fuzz", nullptr) != RegistryStatus::Done) fail("no registry");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const long blocks = slab_live_blocks();
    std::vector<UpnpapiDevice *> devices = register_devices();
    if (size > 0 && (data[0] & 0x40)) slab_fail_after((data[0] >> 2) & 0x0f, 1);

    size_t start = 0, count = 0;
    for (size_t i = 0; i <= size && count < kMaxDatagrams; ++i) {
        if (i == size || data[i] == '\n') {
            handle(data + start, i - start);
            start = i + 1;
            ++count;
        }
    }

    slab_fail_after(0, 0);
    finish_requests(devices);
    while (UpnpapiDevice *device = registry_first_device()) registry_destroy_device(device);
    if (slab_live_blocks() != blocks) fail("allocator blocks left behind");
    return 0;
}
