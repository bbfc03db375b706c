// The dispatcher thread: wakes on the signal or once a second and hands
// every queued message and device-down to the application.
#include "dispatch.h"

#include "registry/registry.h"
#include "thread/channel_thread.h"

#include <atomic>
#include <utility>

namespace {

constexpr int kWaitMs = 1000;

std::atomic<usignal_t> wakeup_signal{0};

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

void dispatch_wake() { u_signal_fire(wakeup_signal.load()); }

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
    usignal_t signal = u_signal_add();
    if (signal != 0) {
        wakeup_signal.store(signal);
        while (self->state.load() != kThreadStop) {
            u_signal_poll(signal, kWaitMs);
            dispatch_work();
        }
        // A successor may already have installed its own signal.
        wakeup_signal.compare_exchange_strong(signal, 0);
        u_signal_remove(signal);
    }
    channel_thread_leave(self);
    return 0;
}
