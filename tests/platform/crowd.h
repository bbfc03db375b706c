// Many TCP connections to a loopback port from one source address (another
// loopback address than the victim's, 127.0.0.2 for one), for the tests of
// idle and slow clients. Connections are non-blocking and closed with the
// crowd.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace upnpapi_test {

class Crowd {
public:
    Crowd(const char *source, uint16_t port) : port_(port) { inet_pton(AF_INET, source, &source_); }
    ~Crowd() {
        for (int fd : fds_) close(fd);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    // Opens n more connections; returns how many connected.
    size_t open(size_t n) {
        size_t connected = 0;
        for (size_t i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr = source_;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                close(fd);
                continue;
            }
            fds_.push_back(fd);
            ++connected;
        }
        return connected;
    }

    // Sends text on every connection the server has not closed; returns how
    // many took it.
    size_t send_each(const std::string &text) {
        size_t sent = 0;
        for (int fd : fds_)
            if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) ++sent;
        return sent;
    }

    // Connections the server has not closed (no end of stream, no reset).
    size_t still_open() const {
        size_t open = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (poll(&p, 1, 0) == 0) {
                ++open;
            } else if ((p.revents & POLLIN) && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                ++open;  // an answer waits to be read, the connection lives
            }
        }
        return open;
    }

private:
    uint16_t port_;
    in_addr source_{};
    std::vector<int> fds_;
};

// Raises this process's soft descriptor limit to at least n (up to the hard
// limit); false when the hard limit is lower.
inline bool allow_descriptors(rlim_t n) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < n) return false;
    if (limit.rlim_cur >= n) return true;
    limit.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace upnpapi_test
