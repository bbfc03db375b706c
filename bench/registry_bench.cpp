// Registry operations with 1, 100 and 1000 listed devices, on the library's
// internal operations (no socket, no daemon). The device looked for is the
// oldest one, at the far end of the list.
#include "dispatch/dispatch.h"
#include "registry/registry.h"
#include "registry/registry_lock.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Passed to dispatch_datagram as the sender's path, so that the reply counts as coming from the
// daemon.
const char *kDaemonPath = "/var/tmp/me_upnpd.ctl";
// Kept from one benchmark to the next: list_devices only adds or removes the difference. The
// device at index i has the identifier identifier(i).
std::vector<UpnpapiDevice *> devices;  // oldest first

// The colon is escaped as in a message: 7 gives uuid\:dev-7.
std::string identifier(std::size_t i) { return "uuid\\:dev-" + std::to_string(i); }

int32_t on_action(void *, UpnpapiDevice *, const char *, const char *, const char *, const char *, int, ActionArg *) {
    return 0;
}

// Lists exactly `count` devices.
bool list_devices(std::size_t count) {
    // Removing from the back keeps the numbers without gaps. Going from 1000 to 1 removes 999 down
    // to 1, and the next device added is number 1 again.
    while (devices.size() > count) {
        registry_destroy_device(devices.back());
        devices.pop_back();
    }
    while (devices.size() < count) {
        UpnpapiDevice *device = nullptr;
        if (registry_create_device(identifier(devices.size()).c_str(), "reg", "", on_action, nullptr, &device) !=
            RegistryStatus::Done)
            return false;
        devices.push_back(device);
    }
    return true;
}

// A macro rather than a function, because its return has to leave the benchmark that uses it.
#define NEED_DEVICES(state)                                                                                            \
    if (!list_devices(static_cast<std::size_t>((state).range(0)))) {                                                   \
        (state).SkipWithError("cannot list the devices");                                                              \
        return;                                                                                                        \
    }

void BM_FindDevice(benchmark::State &state) {
    NEED_DEVICES(state);
    const std::string oldest = identifier(0);
    for (auto _ : state) {
        UpnpapiDevice *found = registry_find_device(oldest.c_str());
        // Checks each result, so that a failed or wrong lookup cannot pass as a fast one.
        if (found != devices.front()) {
            state.SkipWithError("wrong device");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
}

void BM_LockDevice(benchmark::State &state) {
    NEED_DEVICES(state);
    for (auto _ : state) {
        // Constructed and destroyed in each pass, so the time covers taking the lock, the check
        // that the device is listed, and the release.
        RegistryLock lock;
        if (!lock.held() || !registry_listed(devices.front())) {
            state.SkipWithError("not listed");
            break;
        }
    }
}

// The registry's share of one request: add, complete, take.
void BM_PendingCycle(benchmark::State &state) {
    NEED_DEVICES(state);
    UpnpapiDevice *device = devices.front();
    uint32_t seq = 0;
    // Starts at -1, so the first cycle passes only if registry_take_pending stored the 0 given to
    // registry_complete_pending.
    int32_t code = -1;
    char identifier_copy[kIdentifierSize];
    for (auto _ : state) {
        // A new number for each cycle, so an entry is never confused with the one before it.
        ++seq;
        registry_add_pending(device, seq, identifier_copy);
        registry_complete_pending(device, seq, 0, nullptr);
        if (!registry_take_pending(device, seq, &code, nullptr) || code != 0) {
            state.SkipWithError("entry not completed");
            break;
        }
    }
}

// The receiver's whole handling of one reply datagram, lookup included; no
// request waits for it.
void BM_HandleReply(benchmark::State &state) {
    NEED_DEVICES(state);
    // The hex escape ends after 80 because S is not a hex digit. The text is a reply for request
    // 42 with code 0, and the NUL is added below.
    const std::string text = "\x80SETVAR_RESP:" + identifier(0) + ":42:0";
    std::vector<unsigned char> datagram(text.begin(), text.end());
    datagram.push_back(0);
    std::vector<unsigned char> buffer(datagram);
    for (auto _ : state) {
        // dispatch_datagram gets a writable pointer, so the bytes are restored before each call.
        // Both vectors have the same size, so this copies without allocating, but the copy is part
        // of the measured time.
        buffer = datagram;
        dispatch_datagram(buffer.data(), static_cast<ssize_t>(buffer.size()), kDaemonPath);
    }
}

// Registration's share in the registry: a new unique record and its removal.
void BM_CreateDestroy(benchmark::State &state) {
    NEED_DEVICES(state);
    for (auto _ : state) {
        UpnpapiDevice *device = nullptr;
        if (registry_create_device("uuid\\:new", "reg", "", on_action, nullptr, &device) != RegistryStatus::Done) {
            state.SkipWithError("not created");
            break;
        }
        // Removed in the same pass, so each creation again meets the listed count of devices and
        // the identifier is free for the next one.
        registry_destroy_device(device);
    }
}

}  // namespace

// The argument is the number of listed devices that NEED_DEVICES sets up before the timed loop, so
// listing them is not measured.
BENCHMARK(BM_FindDevice)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_LockDevice)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_PendingCycle)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_HandleReply)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_CreateDestroy)->Arg(1)->Arg(100)->Arg(1000);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Must come before the benchmarks run, since they create their devices in this registry.
    if (registry_init("benchreg", nullptr) != RegistryStatus::Done) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The devices outlive the single benchmarks, so the last ones are destroyed here, before
    // registry_exit.
    list_devices(0);
    registry_exit();
    return 0;
}
