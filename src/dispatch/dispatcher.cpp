// The dispatcher thread: sleeps until it is woken, and hands every queued
// message and device-down to the application.
#include "dispatch.h"

#include "registry/registry.h"
#include "thread/channel_thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

// A wake before the wait is not lost. Dispatchers of earlier runs, held up
// in a callback, may wait beside the current one, so every one is woken and
// each looks at its own stop.
std::mutex wake_mutex;
std::condition_variable woken;
bool wake_pending = false;  // guarded by wake_mutex

// Until a wake or a stop; the wake is used up.
void await_wake(const ChannelThread &self) {
    std::unique_lock lock(wake_mutex);
    woken.wait(lock, [&self] { return wake_pending || self.state.load() == kThreadStop; });
    wake_pending = false;
}

void run(const DeviceWork &work) {
    switch (work.kind) {
    case DeviceWork::Kind::DeviceDown:
        dispatch_device_down(work.action_func, work.app_context, work.device);
        registry_end_device_down(work.device);
        break;
    case DeviceWork::Kind::Event: {
        const MessageFields fields(std::exchange(work.event->fields, nullptr));
        if (work.event->kind == kEventInfo)
            dispatch_info(fields, work.info_func, work.app_context, work.device);
        else
            dispatch_action(fields, work.action_func, work.app_context, work.device);
        registry_free_event(work.event);
        break;
    }
    case DeviceWork::Kind::Destroyed:
    case DeviceWork::Kind::None: break;
    }
}

}  // namespace

void dispatch_wake() {
    {
        std::lock_guard lock(wake_mutex);
        wake_pending = true;
    }
    woken.notify_all();
}

void dispatch_work() {
    // Work begun under this registry ends with it: after a shutdown (and a
    // new start) a dispatcher that was held up in a callback stops here.
    const csem_t registry = registry_semaphore();
    if (registry == 0) return;
    for (DeviceWork work = registry_take_work(registry); work.kind != DeviceWork::Kind::None;
         work = registry_take_work(registry))
        run(work);
}

int dispatch_dispatcher_main(void *arg) {
    ChannelThreadPtr self = channel_thread_enter(arg);
    while (self->state.load() != kThreadStop) {
        await_wake(*self);
        dispatch_work();
    }
    channel_thread_leave(self);
    return 0;
}
