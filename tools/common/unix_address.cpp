/*
 * Converts between path strings and AF_UNIX socket addresses, one function for each direction.
 */
#include "unix_address.h"

#include "wire.h"

#include <cstddef>
#include <cstring>

namespace mirqtools {

bool make_address(const std::string &path, sockaddr_un &addr) {
    if (path.empty() || path.size() > wire::kMaxPath) return false;
    // The cleared address supplies the NUL after the path, which memcpy does not copy.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

std::string sender_path(const sockaddr_un &addr, socklen_t len) {
    const std::size_t head = offsetof(sockaddr_un, sun_path);
    if (len <= head) return "";
    std::size_t n = len - head;
    if (addr.sun_path[0] == '\0') return "@" + std::string(addr.sun_path + 1, n - 1);
    // The length may or may not count a terminating NUL; strnlen handles both.
    return {addr.sun_path, strnlen(addr.sun_path, n)};
}

}  // namespace mirqtools
