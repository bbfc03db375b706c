// Detached threads. The handle is shared by the creator and the thread, so
// either may let go first.
#include "mirqutil.h"

#include <atomic>
#include <cstddef>
#include <pthread.h>

struct cthread {
    cthread_entry entry;
    void *arg;
    std::atomic<int> holders{1};
    std::atomic<int> running{0};
    std::atomic<bool> started{false};
};

namespace {

// The library's threads hold 8 KB message buffers on their stacks and run
// the application's callbacks; a small process stack limit (the default
// size of new threads) must not starve them.
constexpr size_t kMinStackSize = 256 * 1024;

void release(cthread *t) {
    if (t->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void *trampoline(void *p) {
    auto *t = static_cast<cthread *>(p);
    t->entry(t->arg);
    t->running.store(0, std::memory_order_release);
    release(t);
    return nullptr;
}

}  // namespace

extern "C" struct cthread *cthread_create(cthread_entry entry, void *arg) {
    if (!entry) return nullptr;
    return new (std::nothrow) cthread{entry, arg};
}

extern "C" int cthread_start(struct cthread *t) {
    if (!t || t->started.exchange(true)) return -1;
    t->holders.fetch_add(1, std::memory_order_relaxed);
    t->running.store(1, std::memory_order_release);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    size_t stack_size = 0;
    if (pthread_attr_getstacksize(&attr, &stack_size) == 0 && stack_size < kMinStackSize)
        pthread_attr_setstacksize(&attr, kMinStackSize);
    pthread_t id;
    int rc = pthread_create(&id, &attr, trampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        t->running.store(0, std::memory_order_release);
        t->holders.fetch_sub(1, std::memory_order_relaxed);
        return -1;
    }
    return 0;
}

extern "C" int cthread_running(struct cthread *t) { return t ? t->running.load(std::memory_order_acquire) : 0; }

extern "C" void cthread_free(struct cthread *t) {
    if (t) release(t);
}
