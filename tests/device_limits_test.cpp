// Limits of the device the library must live with: descriptor numbers past
// the 1024 that select can watch, and a small stack limit for new threads.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;

constexpr const char *kApp = "limits";

int32_t set_var_on_action(void *, UpnpapiDevice *device, const char *, const char *, const char *, const char *, int,
                          ActionArg *) {
    return UpnpapiSetVar(device, "svc", "var", "from-callback");
}

// Registration, an action whose callback makes a request, a variable read
// back and removal: every thread of the library and every kind of datagram
// the receiver routes. The number of steps that failed.
int requests_round_trip(TestDaemon &daemon) {
    int failures = 0;
    UpnpapiDevice *device = nullptr;
    failures += UpnpapiAddDevice("dev", "reg", nullptr, set_var_on_action, nullptr, 0, 0, &device) != UPNPAPI_OK;
    failures += daemon.send_action(kApp, "dev", "1", "Act") != 0;
    auto answer = daemon.wait_for_keyword("ACTION_RESP", 1, 5000ms);
    failures += !answer || answer->front().field(3) != "0";
    char value[32] = "";
    failures += UpnpapiGetVar(device, "svc", "var", value, sizeof value) != UPNPAPI_OK;
    failures += std::string(value) != "from-callback";
    failures += UpnpapiRemoveDevice(device) != UPNPAPI_OK;
    return failures;
}

// Descriptors opened before the library starts, so that its control socket
// gets a number above 1100; closed again at the end.
class HighDescriptors {
public:
    explicit HighDescriptors(int above) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t wanted = static_cast<rlim_t>(above) + 64;
        if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
            limit.rlim_cur = wanted;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int fd = 0; fd >= 0 && fd < above;) {
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) fds_.push_back(fd);
        }
    }
    ~HighDescriptors() {
        for (int fd : fds_) close(fd);
    }
    bool reached(int above) const { return !fds_.empty() && fds_.back() >= above; }

private:
    std::vector<int> fds_;
};

TEST(DeviceLimits, RequestsWorkWithTheControlSocketAboveDescriptor1100) {
    LeakCheck leaks;
    {
        HighDescriptors high(1100);
        if (!high.reached(1100)) GTEST_SKIP() << "the descriptor limit stays below 1100";
        TestDaemon daemon;
        ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
        EXPECT_EQ(requests_round_trip(daemon), 0);
        EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    }
    leaks.expect_clean();
}

// A process started with a stack limit of 96 KB gives every new thread a
// 96 KB stack by default; the library's threads must still hold their
// message buffers and the application's callbacks. Run in a child of its
// own, since a thread that overruns its stack ends the whole process.
TEST(DeviceLimits, TheLibraryWorksWhenNewThreadsDefaultTo96KBStacks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestDaemon daemon;  // its own threads keep the usual stack size
            pthread_attr_t small;
            pthread_attr_init(&small);
            pthread_attr_setstacksize(&small, 96 * 1024);
            if (pthread_setattr_default_np(&small) != 0) std::_Exit(100);
            if (UpnpapiInit(kApp) != UPNPAPI_OK) std::_Exit(101);
            int failures = requests_round_trip(daemon);
            UpnpapiDeinit();
            std::_Exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
