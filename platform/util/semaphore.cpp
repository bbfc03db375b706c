// Counting semaphores behind numeric handles: a handle that has been freed
// is simply unknown, so a late caller fails instead of using freed memory.
//
// The count is one atomic word that doubles as the futex: a take or a give
// that meets no contention is one compare-and-swap and no system call; only
// a taker that finds nothing left sleeps, and a give wakes one sleeper only
// when there is one.
#include "mirqutil.h"

#include "handle_table.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

void futex_wait(std::atomic<int32_t> *word, int32_t expected) {
    // Returns at once when the word is no longer `expected`; a wake-up or a
    // signal may also end it early: callers look again.
    syscall(SYS_futex, reinterpret_cast<int32_t *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int32_t> *word, int32_t count) {
    syscall(SYS_futex, reinterpret_cast<int32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    // Older ARM cores (ARMv5, ARMv6) have no such hint and spin without one.
    asm volatile("yield");
#endif
}

class Semaphore {
public:
    Semaphore(int initial, int maximum, const char *n) : name(n ? n : ""), count_(initial), maximum_(maximum) {}

    const std::string name;  // for diagnostics only

    // 0 taken, -1 freed before or while waiting.
    int take() {
        // A holder of a semaphore used as a lock lets go within a few hundred
        // nanoseconds; while it runs on another core, looking a little
        // longer is cheaper than a sleep and a wake-up (two system calls and
        // a context switch). On one core it could only delay the holder.
        static const int spin_limit = std::thread::hardware_concurrency() > 1 ? kSpins : 0;
        for (int spins = 0; spins < spin_limit; ++spins) {
            int32_t seen = count_.load(std::memory_order_relaxed);
            if (seen == kFreed) return -1;
            if (seen > 0 && count_.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire)) return 0;
            cpu_relax();
        }
        sleepers_.fetch_add(1);
        int result = -1;
        for (;;) {
            int32_t seen = count_.load();
            if (seen == kFreed) break;
            if (seen == 0) {
                futex_wait(&count_, 0);
            } else if (count_.compare_exchange_weak(seen, seen - 1)) {
                result = 0;
                break;
            }
        }
        sleepers_.fetch_sub(1);
        return result;
    }

    // Never beyond the maximum. 0, or -1 once freed.
    int give() {
        int32_t seen = count_.load(std::memory_order_relaxed);
        do {
            if (seen == kFreed) return -1;
            if (seen >= maximum_) return 0;
        } while (!count_.compare_exchange_weak(seen, seen + 1));
        // Ordered after the count by both sides' sequentially consistent
        // steps: a taker counted here has not yet seen the new count, or it
        // sees it and does not sleep.
        if (sleepers_.load() > 0) futex_wake(&count_, 1);
        return 0;
    }

    // Every waiter leaves with -1; later takes and gives fail.
    void free() {
        count_.store(kFreed);
        futex_wake(&count_, INT_MAX);
    }

private:
    static constexpr int32_t kFreed = -1;
    static constexpr int kSpins = 400;

    std::atomic<int32_t> count_;
    std::atomic<int32_t> sleepers_{0};
    const int32_t maximum_;
};

mirqutil::HandleTable<Semaphore> &table() {
    static auto *t = new mirqutil::HandleTable<Semaphore>;  // outlives static destructors
    return *t;
}

}  // namespace

extern "C" csem_t csem_alloc(int initial, int maximum, const char *name) {
    if (initial < 0 || maximum < 1 || initial > maximum) return 0;
    return table().add(std::make_shared<Semaphore>(initial, maximum, name));
}

extern "C" int csem_p(csem_t sem) {
    auto s = table().find(sem);
    return s ? s->take() : -1;
}

extern "C" int csem_v(csem_t sem) {
    auto s = table().find(sem);
    return s ? s->give() : -1;
}

extern "C" void csem_free(csem_t sem) {
    if (auto s = table().remove(sem)) s->free();
}
