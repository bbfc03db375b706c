// The web server's view of its connections for slow and idle clients: how
// long each has waited for the headers of its next request. Bytes do not
// reset that wait (only a request whose headers are in does), so a client
// that trickles a header line now and then is still cut off at the deadline.
#pragma once

#include <chrono>
#include <cstddef>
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

private:
    struct Entry {
        int fd = -1;
        bool in_request = false;
        Clock::time_point waiting_since;
    };
    Clock::duration deadline_;
    std::unordered_map<const void *, Entry> entries_;
};

}  // namespace mirqwebsrv
