// The dispatcher thread: wakes on the signal or once a second and hands
// every queued message and device-down to the application.
#include "channel.h"
#include "channel_thread.h"

#include "upnpapimem/upnpapimem.h"

namespace {

constexpr int kWaitMs = 1000;

std::atomic<usignal_t> wakeup_signal{0};

}  // namespace

void upnpapi_wake_dispatcher() { u_signal_fire(wakeup_signal.load()); }

int upnpapi_dispatcher_main(void *arg) {
    ChannelThreadPtr self = channel_thread_enter(arg);
    usignal_t signal = u_signal_add();
    if (signal != 0) {
        wakeup_signal.store(signal);
        while (self->state.load() != kThreadStop) {
            u_signal_poll(signal, kWaitMs);
            upnpapimem_process_events();
        }
        // A successor may already have installed its own signal.
        wakeup_signal.compare_exchange_strong(signal, 0);
        u_signal_remove(signal);
    }
    channel_thread_leave(self);
    return 0;
}
