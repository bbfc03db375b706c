// A hostile local process for the library's sender checks: it becomes the
// user nobody and sends texts to an application's control socket from a
// socket bound at the daemon's path, either in a user and mount namespace
// of its own with a /var/tmp of its own (so the path is free there while
// the real daemon runs), or at the shared path (when no daemon runs).
//
// Usage: impostor own-namespaces|shared APP_SOCKET TEXT...
// Started as root. Exits 0 once every text is sent, 3 when the
// application's socket refuses it (the kernel lets nobody but the peer it
// is connected to send there), 77 when this machine does not let it become
// nobody or make the namespaces, 1 on other faults.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kCannot = 77;
constexpr int kRefused = 3;

// Reports the failed call; kRefused when the application refused it.
int failure(const char *what) {
    const bool refused = errno == EPERM || errno == ECONNREFUSED;
    std::perror(what);
    return refused ? kRefused : 1;
}
constexpr const char *kDaemonPath = "/var/tmp/me_upnpd.ctl";

sockaddr_un address(const char *path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    return a;
}

bool write_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

bool become(const passwd &user) {
    if (setgroups(0, nullptr) != 0 || setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0 ||
        setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0)
        return false;
    // A changed user makes the process undumpable, which hands its /proc
    // files (the id maps among them) to root.
    return prctl(PR_SET_DUMPABLE, 1) == 0;
}

// Root of the new user namespace is nobody outside it: the kernel still
// reports nobody's credentials to the application.
bool enter_own_namespaces(const passwd &user) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(user.pw_uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(user.pw_gid) + " 1"))
        return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || (std::strcmp(argv[1], "own-namespaces") != 0 && std::strcmp(argv[1], "shared") != 0)) {
        std::fprintf(stderr, "usage: %s own-namespaces|shared APP_SOCKET TEXT...\n", argv[0]);
        return 2;
    }
    const bool own_namespaces = std::strcmp(argv[1], "own-namespaces") == 0;
    const passwd *nobody = getpwnam("nobody");
    if (!nobody) return kCannot;
    const passwd user = *nobody;

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connected before anything else: behind a /var/tmp of its own the
    // application's path is out of reach.
    const sockaddr_un app = address(argv[2]);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&app), sizeof app) != 0) {
        return failure("impostor: connect");
    }
    if (!become(user) || (own_namespaces && !enter_own_namespaces(user))) {
        std::perror("impostor: cannot become nobody in namespaces of its own");
        return kCannot;
    }
    const sockaddr_un daemon = address(kDaemonPath);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&daemon), sizeof daemon) != 0) {
        std::perror("impostor: bind");
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        std::string datagram = std::string(1, '\x80') + argv[i] + '\0';
        if (send(fd, datagram.data(), datagram.size(), 0) < 0) {
            return failure("impostor: send");
        }
    }
    return 0;
}
