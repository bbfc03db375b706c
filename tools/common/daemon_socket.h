// The daemon's own socket files: binding one, and taking it over only when
// the file is a stale socket (a connect is refused), so that a second
// daemon never takes a running one's path and no other file is removed;
// and whether a process still owns a path.
#pragma once

#include <string>
#include <sys/types.h>

namespace mirqtools {

// The file a daemon's bind made, removed at the daemon's end only while the
// path still holds that file: after it was removed (by hand, or by a
// cleaner of /var/tmp) another daemon may have bound the path anew.
class SocketFile {
public:
    // Records the file at `path`, just bound.
    void bound(const std::string &path);
    // Removes it when it is still the one recorded.
    void remove() const;

private:
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A bound, non-blocking socket of `type` (SOCK_DGRAM, SOCK_STREAM) at
// `path`, or -1 with `error` set. Of two daemons taking over one stale file
// at once, one gets it and the other finds it in use.
int bind_daemon_socket(int type, const std::string &path, std::string &error);

// True while a process owns the datagram socket at `path`.
bool datagram_socket_alive(const std::string &path);

}  // namespace mirqtools
