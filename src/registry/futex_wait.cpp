// The futex call reads the kernel's own timespec. A 32-bit CPU has two
// calls: the plain one with 32-bit seconds, which a build with a 32-bit
// time_t keeps, and the one for 64-bit time (Linux 5.1 on), which a build
// with a 64-bit time_t takes. A kernel before 5.1 refuses that one with
// ENOSYS: the wait then takes the plain call from there on, or it would
// return at once and its caller would spin until its deadline. The
// monotonic clock's seconds fit into 32 bits for 68 years of uptime. A
// 64-bit CPU has only the plain call, with the C library's timespec.
#include "futex_wait.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <linux/time_types.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Deadline {
    std::chrono::seconds::rep seconds;
    long nanoseconds;
};

Deadline split(std::chrono::steady_clock::time_point deadline) {
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    return {seconds.count(), static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count())};
}

// Absolute on the monotonic clock, which steady_clock reads.
template <typename Timespec>
long wait_with(long call, std::atomic<uint32_t> *word, uint32_t expected, const Timespec &at) {
    return syscall(call, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &at, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

#ifdef SYS_futex_time64
// The 32-bit call's timespec, as the kernel reads it.
struct Timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};

// Set once the kernel has refused the call for 64-bit time; a flag, which
// every CPU reads and writes without a helper library.
std::atomic<bool> time64_refused{false};

void wait_time64(std::atomic<uint32_t> *word, uint32_t expected, const Deadline &at) {
    if (!time64_refused.load(std::memory_order_relaxed)) {
        __kernel_timespec at64{};
        at64.tv_sec = at.seconds;
        at64.tv_nsec = at.nanoseconds;
        if (wait_with(SYS_futex_time64, word, expected, at64) == 0 || errno != ENOSYS) return;
        time64_refused.store(true, std::memory_order_relaxed);
    }
    Timespec32 at32{};
    at32.tv_sec = at.seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(at.seconds);
    at32.tv_nsec = static_cast<int32_t>(at.nanoseconds);
    wait_with(SYS_futex, word, expected, at32);
}
#endif

}  // namespace

void futex_wait_until(std::atomic<uint32_t> *word, uint32_t expected, std::chrono::steady_clock::time_point deadline) {
    const Deadline at = split(deadline);
#ifdef SYS_futex_time64
    if constexpr (sizeof(time_t) > sizeof(long)) {
        wait_time64(word, expected, at);
        return;
    }
#else
    static_assert(sizeof(timespec::tv_sec) == sizeof(long));
#endif
    timespec plain{};
    plain.tv_sec = static_cast<time_t>(at.seconds);
    plain.tv_nsec = at.nanoseconds;
    wait_with(SYS_futex, word, expected, plain);
}

void futex_wake_one(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
