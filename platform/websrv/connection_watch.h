// The web server's view of its connections for slow and idle clients: how
// long each has waited for the headers of its next request. Bytes do not
// reset that wait (only a request whose headers are in does), so a client
// that trickles a header line now and then is still cut off at the deadline.
//
// It also lists the connections to watch for their client's end:
// libmicrohttpd's epoll is edge-triggered and can miss an end that came
// with the client's last bytes, keeping the connection until its time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace mirqwebsrv {

class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionWatch(Clock::duration header_deadline) : deadline_(header_deadline) {}

    // A connection came or went; key names it, fd is its socket.
    void opened(const void *key, int fd, Clock::time_point now);
    void closed(const void *key);
    // Its headers are in / its request is over and it waits for the next.
    void request_started(const void *key);
    void request_done(const void *key, Clock::time_point now);

    size_t size() const { return entries_.size(); }
    // The socket of the connection that has waited longest for headers,
    // other than `except`; nothing when none waits.
    std::optional<int> longest_waiting(const void *except) const;
    // The sockets whose headers are overdue at now.
    std::vector<int> overdue(Clock::time_point now) const;
    // Time left until the next deadline; nothing when none waits.
    std::optional<Clock::duration> next_deadline(Clock::time_point now) const;

    struct Watched {
        const void *key;
        int fd;
        uint64_t serial;  // tells this connection from a later one with the same key and socket
    };
    // The connections to watch for their client's end, but for those to be
    // looked at later.
    std::vector<Watched> to_watch(Clock::time_point now) const;
    // Whether the connection is still open.
    bool open(const Watched &connection) const;
    // Leaves it out of to_watch() until `when`.
    void look_later(const void *key, Clock::time_point when);

private:
    struct Entry {
        int fd = -1;
        uint64_t serial = 0;
        bool in_request = false;
        Clock::time_point waiting_since;
        Clock::time_point look_at{};
    };
    Clock::duration deadline_;
    std::unordered_map<const void *, Entry> entries_;
    uint64_t last_serial_ = 0;
};

}  // namespace mirqwebsrv
