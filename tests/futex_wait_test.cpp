// A requester's sleep until its reply, on a kernel that refuses the futex
// call for 64-bit time (before Linux 5.1): the test program puts its own
// syscall() before the C library's, which the library's objects linked
// into it then call, and answers that call with ENOSYS as such a kernel
// does.
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> refuse_time64{false};
std::atomic<long> time64_calls{0};
std::atomic<long> plain_calls{0};

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &arg : a) arg = va_arg(args, long);
    va_end(args);
#ifdef SYS_futex_time64
    if (number == SYS_futex_time64) {
        time64_calls.fetch_add(1);
        if (refuse_time64.load()) {
            errno = ENOSYS;
            return -1;
        }
    }
#endif
    if (number == SYS_futex) plain_calls.fetch_add(1);
    using Syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(t.tv_sec) +
                                                    std::chrono::nanoseconds(t.tv_nsec));
}

// A wait that nobody ends sleeps until its deadline: it neither returns
// early nor spends the time on the CPU (a spinning wait uses all of it).
void expect_sleeps_to_its_deadline(uint32_t seq) {
    PendingWait wait(nullptr, seq);
    const milliseconds cpu_before = thread_cpu();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(wait.wait_until(start + milliseconds(300)));
    const auto slept = Clock::now() - start;
    EXPECT_GE(slept, milliseconds(300));
    EXPECT_LT(slept, milliseconds(3000));
    EXPECT_LT(thread_cpu() - cpu_before, milliseconds(100));
}

// A completion ends the wait long before its 3 s.
void expect_a_wake_ends_it(uint32_t seq) {
    PendingWait wait(nullptr, seq);
    std::thread waker([seq] {
        std::this_thread::sleep_for(milliseconds(50));
        PendingWait::wake(nullptr, seq);
    });
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(wait.wait_until(start + milliseconds(3000)));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    waker.join();
}

TEST(FutexWait, AWaitSleepsToItsDeadlineAndACompletionEndsItEarly) {
    expect_sleeps_to_its_deadline(1);
    expect_a_wake_ends_it(2);
}

TEST(FutexWait, ARefusedTime64CallFallsBackToThePlainCallOnceAndForAll) {
#ifdef SYS_futex_time64
    if (sizeof(time_t) <= sizeof(long)) GTEST_SKIP() << "a 32-bit time_t takes the plain call only";
#else
    GTEST_SKIP() << "this CPU has one futex call";
#endif
    time64_calls.store(0);
    plain_calls.store(0);
    refuse_time64.store(true);
    for (uint32_t seq = 1; seq <= 4; seq += 2) {
        expect_sleeps_to_its_deadline(seq);
        expect_a_wake_ends_it(seq + 1);
    }
    refuse_time64.store(false);
    EXPECT_EQ(time64_calls.load(), 1);  // the first wait learnt it; the others went on without asking
    EXPECT_GE(plain_calls.load(), 4);
}

}  // namespace
