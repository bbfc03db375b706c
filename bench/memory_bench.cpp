// Resident size of an application that has registered N devices, against a
// daemon in a child process so that only the application is counted.
// Usage: memory_bench N   Prints: devices=N base_kib=... rss_kib=...
#include "answering_daemon.h"
#include "upnpapi.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    if (count < 1) return 2;
    pid_t daemon = bench::spawn_daemon_process();
    if (daemon == 0) {
        std::fprintf(stderr, "cannot start the answering daemon (is a daemon running?)\n");
        return 1;
    }
    const long base = bench::resident_kib();
    int rc = UpnpapiInit(bench::kAppName);
    std::vector<UpnpapiDevice *> devices;
    for (long i = 0; rc == UPNPAPI_OK && i < count; ++i) {
        UpnpapiDevice *device = nullptr;
        const std::string id = "uuid:mem-" + std::to_string(i);
        rc = UpnpapiAddDevice(id.c_str(), "urn:schemas-upnp-org:device:Bench:1", nullptr, nullptr, nullptr, 0, 0,
                              &device);
        if (rc == UPNPAPI_OK) devices.push_back(device);
    }
    const long resident = bench::resident_kib();
    for (UpnpapiDevice *device : devices) UpnpapiRemoveDevice(device);
    UpnpapiDeinit();
    bench::stop_daemon_process(daemon);
    if (rc != UPNPAPI_OK) {
        std::fprintf(stderr, "registration %zu failed with %d\n", devices.size(), rc);
        return 1;
    }
    std::printf("devices=%ld base_kib=%ld rss_kib=%ld\n", count, base, resident);
    return 0;
}
