#include "host_socket.h"

#include "daemon_socket.h"
#include "unix_address.h"
#include "wire.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace upnpd_host {

namespace wire = mirqtools::wire;

namespace {

// Messages held back per application; beyond this it is treated as gone.
constexpr std::size_t kMaxHeld = 1024;

}  // namespace

HostSocket::~HostSocket() {
    if (fd_ >= 0) close(fd_);
    file_.remove();
}

bool HostSocket::open(std::string &error) {
    fd_ = mirqtools::bind_daemon_socket(SOCK_DGRAM, wire::kDaemonPath, error);
    if (fd_ < 0) return false;
    file_.bound(wire::kDaemonPath);
    return true;
}

bool HostSocket::receive(Datagram &d) {
    char buf[wire::kMaxDatagram + 1];
    sockaddr_un from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return false;
    d.length = static_cast<std::size_t>(n);
    d.bytes.assign(buf, std::min(d.length, sizeof buf));
    d.sender = mirqtools::sender_path(from, len);
    return true;
}

SendResult HostSocket::send_now(const std::string &to, const std::string &datagram) {
    sockaddr_un addr;
    if (!mirqtools::make_address(to, addr)) return SendResult::Gone;
    if (sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&addr),
               sizeof addr) == static_cast<ssize_t>(datagram.size()))
        return SendResult::Sent;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR ? SendResult::Queued
                                                                                         : SendResult::Gone;
}

SendResult HostSocket::send(const std::string &to, const std::string &text) {
    std::string datagram = wire::frame(text);
    auto held = held_.find(to);
    if (held == held_.end()) {
        SendResult r = send_now(to, datagram);
        if (r == SendResult::Queued) held_[to].push_back(std::move(datagram));
        return r;
    }
    // Keep the order: behind what already waits.
    if (held->second.size() >= kMaxHeld) return SendResult::Gone;
    held->second.push_back(std::move(datagram));
    return SendResult::Queued;
}

bool HostSocket::flush() {
    for (auto it = held_.begin(); it != held_.end();) {
        auto &queue = it->second;
        while (!queue.empty()) {
            SendResult r = send_now(it->first, queue.front());
            if (r == SendResult::Queued) break;
            queue.pop_front();  // sent, or its receiver is gone (the liveness check notices)
        }
        it = queue.empty() ? held_.erase(it) : std::next(it);
    }
    return !held_.empty();
}

void HostSocket::forget(const std::string &to) { held_.erase(to); }

}  // namespace upnpd_host
