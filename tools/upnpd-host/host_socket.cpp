/*
 * Sends and receives the daemon's datagrams without blocking the main loop. send() tries the
 * socket directly unless datagrams already wait for that application; a refusal for lack of room
 * starts a queue and a GLib watch. When the watch fires, writable() flushes the queue in order and
 * then goes on waiting, drops the entry, or reports the application as gone. An entry in held_
 * therefore exists only while something waits, and its address is what the watch is given.
 */
#include "host_socket.h"

#include "daemon_socket.h"
#include "unix_address.h"
#include "wire.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace upnpd_host {

namespace wire = mirqtools::wire;

namespace {

// Messages held back per application; beyond this it is treated as gone.
constexpr std::size_t kMaxHeld = 1024;

// The zero timeout makes this a check of the present state, not a wait.
bool has_room(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

}  // namespace

HostSocket::~HostSocket() {
    // The watches point into held_, so they must be removed before the map is destroyed.
    for (auto &[to, held] : held_) release(held);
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
    // MSG_TRUNC returns the datagram's real length even when the buffer is smaller, so a caller
    // can tell an oversized one from one that fits.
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
    // These errors pass with time, so the datagram is worth keeping; any other counts as a lost
    // application.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR ? SendResult::Queued
                                                                                         : SendResult::Gone;
}

SendResult HostSocket::send(const std::string &to, const std::string &text) {
    std::string datagram = wire::frame(text);
    auto held = held_.find(to);
    if (held == held_.end()) {
        SendResult r = send_now(to, datagram);
        if (r != SendResult::Queued) return r;
        // A std::map never moves its nodes, so the entry's address stays valid for the watch until
        // forget() erases it.
        held = held_.try_emplace(to).first;
        held->second.owner = this;
        held->second.datagrams.push_back(std::move(datagram));
        if (wait_for_room(*held)) return SendResult::Queued;
        forget(to);
        return SendResult::Gone;
    }
    // Keep the order: behind what already waits.
    if (held->second.datagrams.size() >= kMaxHeld) return SendResult::Gone;
    held->second.datagrams.push_back(std::move(datagram));
    return SendResult::Queued;
}

bool HostSocket::wait_for_room(Entry &entry) {
    Held &held = entry.second;
    if (held.probe < 0) {
        sockaddr_un addr;
        held.probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (held.probe < 0 || !mirqtools::make_address(entry.first, addr)) return false;
        // An application connected to this daemon refuses other sockets
        // (EPERM); its queue never holds this daemon's datagrams back, only
        // this socket's own buffer can.
        if (connect(held.probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 && errno != EPERM)
            return false;
    }
    // If the daemon's own socket has room, it was the application's queue that refused, and the
    // probe tells when that drains. Otherwise the daemon's socket is watched.
    int fd = has_room(fd_) ? held.probe : fd_;
    if (held.watch && held.watched_fd == fd) return true;
    if (held.watch) g_source_remove(held.watch);
    held.watch = g_unix_fd_add(
        fd, G_IO_OUT, [](gint, GIOCondition, gpointer e) { return writable(e); }, &entry);
    held.watched_fd = fd;
    return true;
}

int HostSocket::writable(void *data) {
    auto &entry = *static_cast<Entry *>(data);
    HostSocket &self = *entry.second.owner;
    // Copied, because forget() destroys the entry and its key.
    const std::string to = entry.first;
    SendResult r = self.flush(entry);
    const unsigned watch = entry.second.watch;
    // wait_for_room() may have swapped the watch for one on the other descriptor. If source 7 runs
    // and 8 has replaced it, 7 must end; if the id is unchanged, it goes on.
    if (r == SendResult::Queued && self.wait_for_room(entry))
        return entry.second.watch == watch ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    // Otherwise release() would remove the source that is still running.
    entry.second.watch = 0;  // ends with this return
    self.forget(to);
    // Called after forget(), so the handler finds no entry left. A result of Queued gets here too,
    // when waiting for room failed.
    if (r != SendResult::Sent && self.gone_) self.gone_(to);
    return G_SOURCE_REMOVE;
}

SendResult HostSocket::flush(Entry &entry) {
    auto &queue = entry.second.datagrams;
    while (!queue.empty()) {
        SendResult r = send_now(entry.first, queue.front());
        if (r != SendResult::Sent) return r;
        // Removed only once sent, so a refused datagram stays first in line.
        queue.pop_front();
    }
    return SendResult::Sent;
}

void HostSocket::release(Held &held) {
    if (held.watch) g_source_remove(held.watch);
    if (held.probe >= 0) close(held.probe);
    held.watch = 0;
    held.probe = -1;
}

void HostSocket::forget(const std::string &to) {
    auto it = held_.find(to);
    if (it == held_.end()) return;
    release(it->second);
    held_.erase(it);
}

}  // namespace upnpd_host
