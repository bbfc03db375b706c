// An application that publishes one document on the library's web server.
// Usage: web_app FILE   Prints the document's URL, serves until stdin closes.
#include "answering_daemon.h"
#include "upnpapi.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

// Reads the whole file into memory, starts a daemon process and registers a device before setting
// up the URL. Each library step runs only while rc is still UPNPAPI_OK, so the first failure code
// is kept. Success and failure then share one teardown, in reverse order of the setup.
int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::ifstream file(argv[1], std::ios::binary);
    const std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A failed open sets failbit without eofbit and ends here; an empty file passes.
    if (!file.good() && !file.eof()) return 2;
    pid_t daemon = bench::spawn_daemon_process("127.0.0.1\\:0");
    if (daemon == 0) {
        std::fprintf(stderr, "cannot start the answering daemon (is a daemon running?)\n");
        return 1;
    }
    UpnpapiDevice *device = nullptr;
    char url[256] = {};
    int rc = UpnpapiInit(bench::kAppName);
    if (rc == UPNPAPI_OK)
        rc = UpnpapiAddDevice("uuid:web-1", "urn:schemas-upnp-org:device:Bench:1", nullptr, nullptr, nullptr, 0, 0,
                              &device);
    if (rc == UPNPAPI_OK) rc = UpnpapiInitURLSupport(nullptr, nullptr, 0);
    if (rc == UPNPAPI_OK)
        rc = UpnpapiSetDataForURL("/bench.xml", document.data(), static_cast<uint32_t>(document.size()), 0);
    if (rc == UPNPAPI_OK) rc = UpnpapiCreateFullURL("/bench.xml", "127.0.0.1", 0, url, sizeof url);
    if (rc == UPNPAPI_OK) {
        std::printf("%s\n", url);
        // Piped stdout is fully buffered: without the flush a reader would wait for the URL while
        // the loop below blocks.
        std::fflush(stdout);
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
    } else {
        std::fprintf(stderr, "web server not published: %d\n", rc);
    }
    // Still null when an earlier step failed before registration.
    if (device) UpnpapiRemoveDevice(device);
    UpnpapiDeinit();
    // Last, so the daemon is still running while the device is removed.
    bench::stop_daemon_process(daemon);
    return rc == UPNPAPI_OK ? 0 : 1;
}
