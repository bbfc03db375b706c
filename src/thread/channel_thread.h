// The run-state word and running flag of one channel thread for one run of
// the library. Each run gets new ones, so a thread that outlives a shutdown
// (held up in a callback) can neither be revived by the next start nor
// clear the flag of its successor.
#pragma once

#include <atomic>
#include <memory>

constexpr int kThreadRun = 1;
constexpr int kThreadStop = 2;

struct ChannelThread {
    std::atomic<int> state{kThreadRun};
    std::atomic<int> running{0};
    // What the thread works on in its run (the receiver: the socket's
    // reader), held so that shutdown cannot free it under the thread.
    std::shared_ptr<void> hold;
};

using ChannelThreadPtr = std::shared_ptr<ChannelThread>;

// Starts entry on a new thread that shares `thread`; false when it could
// not be created, started or seen running.
bool channel_thread_start(int (*entry)(void *), const ChannelThreadPtr &thread);
// Asks the thread to stop and waits up to 40 x 50 ms for it to end.
void channel_thread_stop(const ChannelThreadPtr &thread);
// The bounded wait of a stop, for any thread that clears `running` as it
// ends: polls it every 50 ms, 40 times at most.
void channel_thread_await_end(const std::atomic<int> &running);
// Called by a thread entry with its argument: the thread's own state, and
// the mark that this thread is the one it describes.
ChannelThreadPtr channel_thread_enter(void *arg);
void channel_thread_leave(ChannelThreadPtr &thread);
