// Starting and stopping the channel threads with bounded waits.
#include "channel_thread.h"

#include "mirqutil.h"

#include <unistd.h>

namespace {

constexpr int kStopPolls = 40;
constexpr useconds_t kStopPollUs = 50000;

thread_local const ChannelThread *current_thread = nullptr;

}  // namespace

bool channel_thread_start(int (*entry)(void *), const ChannelThreadPtr &thread) {
    auto *arg = new ChannelThreadPtr(thread);
    // Marked running before the thread exists, so that its own clearing at
    // the end is never overwritten.
    thread->running.store(1);
    cthread *handle = cthread_create(entry, arg);
    if (!handle || cthread_start(handle) != 0) {
        cthread_free(handle);
        thread->running.store(0);
        delete arg;
        return false;
    }
    bool seen = cthread_running(handle) != 0;
    cthread_free(handle);
    return seen;
}

void channel_thread_stop(const ChannelThreadPtr &thread) {
    if (!thread || !thread->running.load()) return;
    thread->state.store(kThreadStop);
    // A callback that shuts the library down runs on the dispatcher itself,
    // which cannot end while it waits for itself.
    if (current_thread == thread.get()) return;
    channel_thread_await_end(thread->running);
}

void channel_thread_await_end(const std::atomic<int> &running) {
    for (int i = 0; i < kStopPolls; ++i) {
        usleep(kStopPollUs);
        if (!running.load()) return;
    }
}

ChannelThreadPtr channel_thread_enter(void *arg) {
    auto *held = static_cast<ChannelThreadPtr *>(arg);
    ChannelThreadPtr thread = std::move(*held);
    delete held;
    current_thread = thread.get();
    return thread;
}

void channel_thread_leave(ChannelThreadPtr &thread) {
    current_thread = nullptr;
    thread->running.store(0);
    thread.reset();
}
