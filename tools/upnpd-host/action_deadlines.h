// The time limits of the actions that wait for their application. Every
// action gets the same time, so they run out in the order they began: a
// queue in that order and one GLib source, woken for the first deadline,
// instead of a timer source per action.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

typedef struct _GSource GSource;

namespace upnpd_host {

class ActionDeadlines {
public:
    // `waiting` tells whether an action still waits; `expired` runs for
    // each one that still waits when its time is up.
    ActionDeadlines(unsigned ms, std::function<bool(std::uint32_t)> waiting,
                    std::function<void(std::uint32_t)> expired);
    ~ActionDeadlines();
    ActionDeadlines(const ActionDeadlines &) = delete;
    ActionDeadlines &operator=(const ActionDeadlines &) = delete;

    void start(std::uint32_t reqno);
    // Drops the answered actions at the front, so that the queue holds no
    // more than the span from the oldest waiting action to the newest.
    void answered();

private:
    static int dispatch(GSource *source, int (*)(void *), void *);

    struct Deadline {
        std::int64_t at;  // monotonic, in microseconds
        std::uint32_t reqno;
    };
    const std::int64_t length_us_;
    std::function<bool(std::uint32_t)> waiting_;
    std::function<void(std::uint32_t)> expired_;
    std::deque<Deadline> queue_;
    GSource *source_;
    // Only an expiry sets the source's ready time again: a wake-up for an
    // action that was answered meanwhile costs less than a re-arm per action.
    bool armed_ = false;
};

}  // namespace upnpd_host
