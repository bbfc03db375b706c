// The daemon's own socket files: binding one, and taking it over only when
// the file is a stale socket (a connect is refused), so that a second
// daemon never takes a running one's path and no other file is removed;
// and whether a process still owns a path.
#pragma once

#include <string>

namespace mirqtools {

// A bound, non-blocking socket of `type` (SOCK_DGRAM, SOCK_STREAM) at
// `path`, or -1 with `error` set.
int bind_daemon_socket(int type, const std::string &path, std::string &error);

// True while a process owns the datagram socket at `path`.
bool datagram_socket_alive(const std::string &path);

}  // namespace mirqtools
