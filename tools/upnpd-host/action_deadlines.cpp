/*
 * Runs a queue of equal time limits from one GLib source. start() appends a deadline, answered()
 * trims settled ones from the front, and dispatch() expires those that are due and then sets the
 * next wake-up.
 */
#include "action_deadlines.h"

#include <glib.h>

namespace upnpd_host {

namespace {

struct DeadlineSource {
    // GLib allocates this struct and hands it back as a GSource pointer, so base must stay first.
    GSource base;
    ActionDeadlines *owner;
};

}  // namespace

ActionDeadlines::ActionDeadlines(unsigned ms, std::function<bool(std::uint32_t)> waiting,
                                 std::function<void(std::uint32_t)> expired)
    : length_us_(static_cast<std::int64_t>(ms) * 1000), waiting_(std::move(waiting)), expired_(std::move(expired)) {
    // No prepare or check: the ready time alone wakes the source.
    static GSourceFuncs funcs = {nullptr, nullptr, dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(DeadlineSource));
    reinterpret_cast<DeadlineSource *>(source_)->owner = this;
    g_source_attach(source_, nullptr);
}

ActionDeadlines::~ActionDeadlines() {
    // Detaches the source from its context, so that dispatch() is not called for an owner that is
    // gone; the unref then drops the reference held here.
    g_source_destroy(source_);
    g_source_unref(source_);
}

void ActionDeadlines::start(std::uint32_t reqno) {
    queue_.push_back({g_get_monotonic_time() + length_us_, reqno});
    if (!armed_) {
        g_source_set_ready_time(source_, queue_.front().at);
        armed_ = true;
    }
}

void ActionDeadlines::answered() {
    while (!queue_.empty() && !waiting_(queue_.front().reqno)) queue_.pop_front();
}

int ActionDeadlines::dispatch(GSource *source, int (*)(void *), void *) {
    ActionDeadlines &self = *reinterpret_cast<DeadlineSource *>(source)->owner;
    const std::int64_t now = g_source_get_time(source);
    self.answered();
    while (!self.queue_.empty() && self.queue_.front().at <= now) {
        std::uint32_t reqno = self.queue_.front().reqno;
        // Taken off before the callback, because that reaches answered(), which may change the
        // front.
        self.queue_.pop_front();
        self.expired_(reqno);  // answers it, which calls answered()
        self.answered();
    }
    self.armed_ = !self.queue_.empty();
    // A ready time of -1 means none: the source sleeps until start() arms it again.
    g_source_set_ready_time(source, self.armed_ ? self.queue_.front().at : -1);
    return G_SOURCE_CONTINUE;
}

}  // namespace upnpd_host
