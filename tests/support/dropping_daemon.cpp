// The test daemon as a service user: it binds the daemon's path as root and
// then drops to the given uid (as well-made daemons do), or drops first and
// binds as that user, and answers every request by the default policy.
//
// Usage: dropping_daemon UID bind-then-drop|drop-then-bind
// Started as root. Writes "ready\n" to stdout once it serves as UID, and
// ends when its stdin closes. Exits 77 when it cannot become UID.
#include "test_daemon.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kCannot = 77;

// glibc changes the ids of every thread, the daemon's two among them.
bool become(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    const bool bind_first = argc == 3 && std::strcmp(argv[2], "bind-then-drop") == 0;
    if (argc != 3 || (!bind_first && std::strcmp(argv[2], "drop-then-bind") != 0)) {
        std::fprintf(stderr, "usage: %s UID bind-then-drop|drop-then-bind\n", argv[0]);
        return 2;
    }
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    std::unique_ptr<upnpapi_test::TestDaemon> daemon;
    if (bind_first) daemon = std::make_unique<upnpapi_test::TestDaemon>();
    if (!become(uid)) return kCannot;
    if (!bind_first) daemon = std::make_unique<upnpapi_test::TestDaemon>();
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
