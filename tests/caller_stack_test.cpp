// Every exported call fits into a small thread stack, also when the caller
// reads the control socket itself and handles what comes on the way: other
// devices' actions and infos, a device-down of a device it does not know.
// Device applications run such threads (32 to 64 KB).
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace upnpapi_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kThreadStack = 32 * 1024;
constexpr size_t kCallBudget = 16 * 1024;
constexpr unsigned char kPaint = 0xa5;

int32_t answer_zero(void *, UpnpapiDevice *, const char *, const char *, const char *, const char *, int, ActionArg *) {
    return 0;
}

// Runs `work` on a thread of its own on a painted stack of `size` bytes;
// how many of them it touched (the thread's own records at the top
// included), SIZE_MAX when there is no such thread. The stack grows down,
// so the lowest touched byte tells.
size_t stack_touched_by(const std::function<void()> &work, size_t size) {
    void *memory = std::aligned_alloc(4096, size);
    if (!memory) return SIZE_MAX;
    std::memset(memory, kPaint, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, memory, size);
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    size_t touched = SIZE_MAX;
    if (pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&work)) == 0) {
        pthread_join(thread, nullptr);
        const auto *bytes = static_cast<const unsigned char *>(memory);
        size_t untouched = 0;
        while (untouched < size && bytes[untouched] == kPaint) ++untouched;
        touched = size - untouched;
    }
    pthread_attr_destroy(&attr);
    std::free(memory);
    return touched;
}

class CallerStack : public LibraryTest {};

TEST_F(CallerStack, EveryCallFitsInto16KBWhileTheDaemonSendsOtherMessages) {
    UpnpapiDevice *other = add_device("other", answer_zero);
    ASSERT_TRUE(other);
    std::atomic<bool> calling{true};
    std::thread daemon_messages([&] {
        for (unsigned n = 1; calling.load(); ++n) {
            const std::string reqno = std::to_string(n);
            daemon().send_action(kApp, "other", reqno, "Toggle", {{"NewValue", std::string(2000, 'x')}});
            daemon().send_setinfop(kApp, "other", reqno, "info:" + std::string(3000, 'y'));
            daemon().send_action(kApp, "nobody", reqno, "Toggle");
            daemon().send_devdown(kApp, "gone");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    int failures = 0;
    auto calls = [&] {
        UpnpapiDevice *device = nullptr;
        if (UpnpapiAddDevice("small-stack", "reg", nullptr, answer_zero, nullptr, 0, 0, &device) != UPNPAPI_OK) {
            ++failures;
            return;
        }
        const std::string long_value(4000, 'v');
        char value[64];
        for (int i = 0; i < 100; ++i) {
            failures += UpnpapiSetVar(device, "urn:svc:1", "Status", long_value.c_str()) != UPNPAPI_OK;
            failures += UpnpapiGetVar(device, "urn:svc:1", "Status", value, sizeof value) != UPNPAPI_OK;
            failures += UpnpapiSetInfo(device, "INFO:a:b") != UPNPAPI_OK;
            failures += UpnpapiSetSecureParam(device, "admin", "pw") != UPNPAPI_OK;
            failures += UpnpapiSwitchActionSecure(device, "urn:svc:1", "Set", 1) != UPNPAPI_OK;
            failures += UpnpapiSwitchGenaEventSecure(device, "Status", 1) != UPNPAPI_OK;
        }
        failures += UpnpapiRemoveDevice(device) != UPNPAPI_OK;
    };
    // Sanitizers make every frame larger and want threads of their own
    // making: there the calls only run.
    size_t touched = SIZE_MAX;
    if (kSanitized)
        std::thread(calls).join();
    else
        touched = stack_touched_by(calls, kThreadStack);
    calling.store(false);
    daemon_messages.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(UpnpapiRemoveDevice(other), UPNPAPI_OK);
    if (kSanitized) GTEST_SKIP() << "the stack a sanitized build uses says nothing of the library's";
    // What a thread touches that calls nothing: its own records, which the
    // C library keeps at the top of the stack it is given.
    const size_t own = stack_touched_by([] {}, kThreadStack);
    ASSERT_NE(touched, SIZE_MAX) << "no thread with a stack of our own";
    ASSERT_LE(own, touched);
    RecordProperty("stack_bytes", std::to_string(touched - own));
    EXPECT_LE(touched - own, kCallBudget) << "the calls used " << touched - own << " bytes of the caller's stack";
}

}  // namespace
