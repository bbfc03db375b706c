#include "daemon_socket.h"

#include "errno_text.h"
#include "unix_address.h"
#include "wire.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace mirqtools {

namespace {

enum class Owner { Live, Stale, Unknown, NotASocket };

// A socket file whose owner is gone refuses a connect; any other failure
// (a socket of another type, a full queue, no permission) may be a running
// daemon's. Any other file there (a regular file, a symlink, which connect
// would follow) is not ours to remove, as the library leaves it alone too.
Owner owner_of(int type, const sockaddr_un &addr) {
    struct stat st {};
    if (lstat(addr.sun_path, &st) == 0 && !S_ISSOCK(st.st_mode)) return Owner::NotASocket;
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (probe < 0) return Owner::Unknown;
    Owner owner = Owner::Unknown;
    if (connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        owner = Owner::Live;
    else if (errno == ECONNREFUSED)
        owner = Owner::Stale;
    close(probe);
    return owner;
}

// How long a start waits for another daemon's takeover to finish.
constexpr auto kTakeoverWait = std::chrono::seconds(2);

// Two daemons that start at once must not both take over one stale file:
// the second would remove the first one's fresh socket, and the first run
// on where nobody reaches it. The takeover runs under a lock on the
// socket's directory, held only for the few calls it takes (no lock file
// to leave behind in a directory that everyone writes to).
class TakeoverLock {
public:
    explicit TakeoverLock(const std::string &path) {
        std::size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + kTakeoverWait;
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
                close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~TakeoverLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    TakeoverLock(const TakeoverLock &) = delete;
    TakeoverLock &operator=(const TakeoverLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

int bind_daemon_socket(int type, const std::string &path, std::string &error) {
    sockaddr_un addr;
    if (!make_address(path, addr)) {
        error = path + ": longer than " + std::to_string(wire::kMaxPath) + " characters";
        return -1;
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + mirqtools::errno_text(errno);
        return -1;
    }
    const auto *sa = reinterpret_cast<const sockaddr *>(&addr);
    if (bind(fd, sa, sizeof addr) == 0) return fd;
    int bind_errno = errno;
    if (bind_errno == EADDRINUSE) {
        TakeoverLock lock(path);
        if (!lock.held()) {
            error = path + " exists, and its directory could not be locked to take it over";
            close(fd);
            return -1;
        }
        // Another daemon's takeover may have finished meanwhile, or removed the file.
        if (bind(fd, sa, sizeof addr) == 0) return fd;
        switch (owner_of(type, addr)) {
        case Owner::Live:
            error = path + " is in use by a running daemon";
            close(fd);
            return -1;
        case Owner::Stale:
            if (unlink(path.c_str()) == 0 && bind(fd, sa, sizeof addr) == 0) return fd;
            bind_errno = errno;
            break;
        case Owner::Unknown:
            error = path + " exists and may belong to a running daemon (it did not refuse a connect)";
            close(fd);
            return -1;
        case Owner::NotASocket:
            error = path + " exists and is not a socket; it is left alone";
            close(fd);
            return -1;
        }
    }
    error = path + ": " + mirqtools::errno_text(bind_errno);
    close(fd);
    return -1;
}

void SocketFile::bound(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

void SocketFile::remove() const {
    struct stat st {};
    if (path_.empty() || lstat(path_.c_str(), &st) != 0) return;
    if (st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
}

bool datagram_socket_alive(const std::string &path) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return false;
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return true;  // cannot tell; assume it lives
    // An application connected to its daemon refuses every other socket
    // (EPERM): only a refused connect or a missing file means it is gone.
    bool live = connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ||
                (errno != ECONNREFUSED && errno != ENOENT);
    close(probe);
    return live;
}

}  // namespace mirqtools
