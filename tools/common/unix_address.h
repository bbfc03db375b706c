// AF_UNIX datagram addresses as the daemon side of the control channel
// handles them: a path into an address, a sender's address into a path.
#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace mirqtools {

// False for an empty path or one too long for sun_path.
bool make_address(const std::string &path, sockaddr_un &addr);
// The sender's path ("@name" for an abstract one), "" for an unnamed sender.
std::string sender_path(const sockaddr_un &addr, socklen_t len);

}  // namespace mirqtools
