// The fixture of the library's integration tests: a test daemon, a started
// library, and the check that a scenario leaves no allocator block and no
// descriptor behind.
#pragma once

#include "mirqutil.h"
#include "test_daemon.h"
#include "upnpapi.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace upnpapi_test {

// The last read of `read` within two seconds, early once it gives `expected`:
// for what can only fall back to its earlier value, such as the blocks of
// the message the dispatcher is done with, or of a reply that the receiver
// frees just after it has woken its requester.
template <typename Read, typename Value>
Value settled(Read read, const Value &expected) {
    Value now = read();
    for (int i = 0; i < 200 && now != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = read();
    }
    return now;
}

// A count once it has stayed the same for 50 ms (at most two seconds): the
// baseline right after a request, whose reply the receiver may still hold.
template <typename Read>
auto steady(Read read) {
    auto last = read();
    for (int same = 0, i = 0; same < 5 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto now = read();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

inline int open_descriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// Counts what a scenario leaves behind from construction to the check.
class LeakCheck {
public:
    LeakCheck() : blocks_(slab_live_blocks()), descriptors_(open_descriptors()) {}
    void expect_clean() const {
        EXPECT_EQ(settled(slab_live_blocks, blocks_), blocks_) << "allocator blocks left behind";
        EXPECT_EQ(settled(open_descriptors, descriptors_), descriptors_) << "descriptors left behind";
    }

private:
    long blocks_;
    int descriptors_;
};

class LibraryTest : public ::testing::Test {
protected:
    static constexpr const char *kApp = "utest";

    void SetUp() override {
        leaks_ = std::make_unique<LeakCheck>();
        daemon_ = std::make_unique<TestDaemon>();
        ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    }

    void TearDown() override {
        UpnpapiDeinit();
        daemon_.reset();
        leaks_->expect_clean();
    }

    TestDaemon &daemon() { return *daemon_; }
    // For tests in which the daemon goes away and a new one comes.
    void stop_daemon() { daemon_.reset(); }
    void start_daemon() { daemon_ = std::make_unique<TestDaemon>(); }

    UpnpapiDevice *add_device(const char *id, UpnpapiActionFunc action = nullptr, void *context = nullptr) {
        UpnpapiDevice *device = nullptr;
        EXPECT_EQ(UpnpapiAddDevice(id, "reg", nullptr, action, context, 0, 0, &device), UPNPAPI_OK);
        return device;
    }

private:
    std::unique_ptr<LeakCheck> leaks_;
    std::unique_ptr<TestDaemon> daemon_;
};

}  // namespace upnpapi_test
