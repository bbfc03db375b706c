// A peer with its own socket that speaks to a daemon in raw datagrams.
#pragma once

#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace devkit_test {

class RawPeer {
public:
    // The application `name`'s socket, /var/tmp/me_<name>.ctl.
    explicit RawPeer(const std::string &name = "rawpeer") : path_("/var/tmp/me_" + name + ".ctl") {
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address(path_.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;
    bool bound() const { return bound_; }

    void send(const std::string &bytes) {
        sockaddr_un to = address(mirqtools::wire::kDaemonPath);
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The text of the next datagram, or "(none)" after `wait_ms`.
    std::string receive(int wait_ms = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return "(none)";
        char buf[9000];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 2 || static_cast<unsigned char>(buf[0]) != 0x80 || buf[n - 1] != '\0') return "(bad framing)";
        return std::string(buf + 1, static_cast<std::size_t>(n - 2));
    }
    // Closes the socket but leaves its file, as a process that died does.
    void vanish() {
        close(fd_);
        fd_ = -1;
    }

private:
    static sockaddr_un address(const char *path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path);
        return addr;
    }
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace devkit_test
