/*
 * Keeps one entry per connection, found by its key, and answers from it which sockets wait for
 * headers, which are overdue and how long the caller may sleep until the next deadline. An entry
 * starts out waiting, stops at request_started() and waits afresh from request_done(). The queries
 * scan all entries and change nothing; closing a socket is left to the caller, who reports it
 * through closed(). There is no lock here, so calls must not overlap with one that changes the
 * entries.
 */
#include "connection_watch.h"

namespace mirqwebsrv {

// Replaces an entry left under the same key. The new serial makes open() refuse a Watched taken
// from the old one.
void ConnectionWatch::opened(const void *key, int fd, Clock::time_point now) {
    entries_[key] = Entry{fd, ++last_serial_, false, now, {}};
}

void ConnectionWatch::closed(const void *key) { entries_.erase(key); }

void ConnectionWatch::request_started(const void *key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.in_request = true;
}

void ConnectionWatch::request_done(const void *key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.in_request = false;
    it->second.waiting_since = now;
}

std::optional<int> ConnectionWatch::longest_waiting(const void *except) const {
    const Entry *oldest = nullptr;
    for (const auto &[key, entry] : entries_) {
        if (key == except || entry.in_request) continue;
        if (!oldest || entry.waiting_since < oldest->waiting_since) oldest = &entry;
    }
    if (!oldest) return std::nullopt;
    return oldest->fd;
}

std::vector<int> ConnectionWatch::overdue(Clock::time_point now) const {
    std::vector<int> out;
    for (const auto &[key, entry] : entries_)
        if (!entry.in_request && now - entry.waiting_since >= deadline_) out.push_back(entry.fd);
    return out;
}

std::optional<ConnectionWatch::Clock::duration> ConnectionWatch::next_deadline(Clock::time_point now) const {
    std::optional<Clock::duration> soonest;
    for (const auto &[key, entry] : entries_) {
        if (entry.in_request) continue;
        // With a deadline of 10 s and a wait begun at 5 s, 3 s are left at 12 s; at 16 s the
        // result is held at zero, not -1 s.
        Clock::duration left = entry.waiting_since + deadline_ - now;
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        if (!soonest || left < *soonest) soonest = left;
    }
    return soonest;
}

std::vector<ConnectionWatch::Watched> ConnectionWatch::to_watch(Clock::time_point now) const {
    std::vector<Watched> out;
    // Unlike the header deadline, this also covers connections with a request in progress.
    for (const auto &[key, entry] : entries_)
        if (entry.look_at <= now) out.push_back({key, entry.fd, entry.serial});
    return out;
}

bool ConnectionWatch::open(const Watched &connection) const {
    auto it = entries_.find(connection.key);
    return it != entries_.end() && it->second.serial == connection.serial;
}

void ConnectionWatch::look_later(const void *key, Clock::time_point when) {
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.look_at = when;
}

}  // namespace mirqwebsrv
