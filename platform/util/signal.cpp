// Wake-up signals: a latched flag with a condition variable, behind numeric
// handles so that a fire racing with removal is harmless.
#include "mirqutil.h"

#include "handle_table.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Signal {
    std::mutex mutex;
    std::condition_variable fired_cv;
    bool fired = false;
};

// Never deleted, so the table outlives static destructors.
mirqutil::HandleTable<Signal> &table() {
    static auto *t = new mirqutil::HandleTable<Signal>;
    return *t;
}

}  // namespace

extern "C" usignal_t u_signal_add(void) { return table().add(std::make_shared<Signal>()); }

extern "C" int u_signal_poll(usignal_t signal, int timeout_ms) {
    auto s = table().find(signal);
    if (!s) return -1;
    std::unique_lock lock(s->mutex);
    // The flag is tested before sleeping, so a fire that came before the poll returns 1 at once. A
    // negative timeout counts as 0.
    bool fired = s->fired_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                      [&] { return s->fired; });
    // Uses up the fire: three fires before one poll count as one, and of several pollers woken
    // together the first to get the lock takes it.
    s->fired = false;
    return fired ? 1 : 0;
}

extern "C" void u_signal_fire(usignal_t signal) {
    if (signal == 0) return;
    auto s = table().find(signal);
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        s->fired = true;
    }
    s->fired_cv.notify_all();
}

// A poll under way keeps its Signal alive through its own shared_ptr and is not woken here.
extern "C" void u_signal_remove(usignal_t signal) { table().remove(signal); }
