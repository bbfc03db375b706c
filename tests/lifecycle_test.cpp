// Starting and stopping the library: the control socket's file, the
// registry semaphore, the threads, and the results of every misuse.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kName = "lctest";
const std::string kPath = app_socket_path(kName);

bool is_socket_file(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// A socket bound at `path`, as another live process would hold it.
int bind_socket(const std::string &path, int type = SOCK_DGRAM) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(path);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    return fd;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { unlink(kPath.c_str()); }
    void TearDown() override {
        UpnpapiDeinit();
        leaks_.expect_clean();
    }
    LeakCheck leaks_;
};

TEST_F(Lifecycle, StartBindsTheSocketAnnouncesTheSemaphoreAndStopRemovesTheFile) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "create sema UPNPAPI_DATA_lctest\n");
    EXPECT_TRUE(is_socket_file(kPath));
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_FALSE(is_socket_file(kPath));
    UpnpapiDevice *stale = reinterpret_cast<UpnpapiDevice *>(&leaks_);
    EXPECT_EQ(UpnpapiSetVar(stale, "svc", "var", "1"), UPNPAPI_ERR_NOT_INIT);
}

TEST_F(Lifecycle, ASecondStartIsRefusedAndChangesNothing) {
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiInit(kName), UPNPAPI_ERR_FAILED);
    EXPECT_EQ(UpnpapiInit("othername"), UPNPAPI_ERR_FAILED);
    EXPECT_TRUE(is_socket_file(kPath));
    EXPECT_FALSE(is_socket_file(app_socket_path("othername")));
}

TEST_F(Lifecycle, BadNamesAreRefusedBeforeAnythingIsCreated) {
    EXPECT_EQ(UpnpapiInit(nullptr), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiInit("../../tmp/escape"), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiInit("a/b"), UPNPAPI_ERR_PARAM);
}

// Files in /var/tmp (a private one in these tests).
int var_tmp_entries() {
    int count = 0;
    if (DIR *dir = opendir("/var/tmp")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// Names that cannot work: the daemon's own (the application would squat
// its socket and talk to itself), the empty one, and one whose path would
// be cut. Refused with nothing bound, also while no daemon runs.
TEST_F(Lifecycle, NamesThatCannotWorkAreRefusedAndNothingIsBound) {
    const std::string too_long(UPNPAPI_MAX_NAME_LENGTH + 1, 'n');
    for (const std::string &name : {std::string("upnpd"), std::string(), too_long}) {
        SCOPED_TRACE("name '" + name + "'");
        const int before = var_tmp_entries();
        EXPECT_EQ(UpnpapiInit(name.c_str()), UPNPAPI_ERR_PARAM);
        EXPECT_EQ(var_tmp_entries(), before) << "a socket was bound";
        EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    }
    // The longest name has its whole path.
    const std::string longest(UPNPAPI_MAX_NAME_LENGTH, 'n');
    ASSERT_EQ(UpnpapiInit(longest.c_str()), UPNPAPI_OK);
    EXPECT_TRUE(is_socket_file(app_socket_path(longest)));
    UpnpapiDeinit();
    EXPECT_FALSE(is_socket_file(app_socket_path(longest)));
}

TEST_F(Lifecycle, AFileLeftByADeadProcessIsTakenOver) {
    close(bind_socket(kPath));  // the file stays, nobody receives on it
    ASSERT_TRUE(is_socket_file(kPath));
    EXPECT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    EXPECT_TRUE(is_socket_file(kPath));
}

TEST_F(Lifecycle, APathOwnedByALiveSocketIsRefusedAndItsFileStays) {
    int owner = bind_socket(kPath);
    EXPECT_EQ(UpnpapiInit(kName), UPNPAPI_ERR_FAILED);
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_TRUE(is_socket_file(kPath)) << "the owner's file must stay";
    char byte;
    EXPECT_EQ(recv(owner, &byte, 1, MSG_DONTWAIT), -1) << "the stop sent the owner a datagram";
    close(owner);
    unlink(kPath.c_str());
}

// Live sockets of the other types answer the library's connect with
// EPROTOTYPE, not with a refusal: they own the path as much as a datagram
// socket does. The file of one that is gone is left over like any other.
TEST_F(Lifecycle, ALiveStreamOrSeqpacketListenerKeepsThePath) {
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "seqpacket");
        int listener = bind_socket(kPath, type);
        ASSERT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(UpnpapiInit(kName), UPNPAPI_ERR_FAILED);
        EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
        int client = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        const sockaddr_un address = unix_address(kPath);
        EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
            << "the listener still answers at its path";
        close(client);
        close(listener);
        EXPECT_EQ(UpnpapiInit(kName), UPNPAPI_OK) << "the file of a closed listener is taken over";
        EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    }
}

TEST_F(Lifecycle, SomethingOtherThanASocketInThePlaceIsLeftAloneAndRefused) {
    ASSERT_EQ(mkdir(kPath.c_str(), 0700), 0);
    EXPECT_EQ(UpnpapiInit(kName), UPNPAPI_ERR_FAILED);
    rmdir(kPath.c_str());

    int file = open(kPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    EXPECT_EQ(UpnpapiInit(kName), UPNPAPI_ERR_FAILED);
    struct stat st;
    EXPECT_EQ(lstat(kPath.c_str(), &st), 0) << "a regular file is not removed";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(kPath.c_str());
}

TEST_F(Lifecycle, StopWithoutStartClosesNothingAndMayBeRepeated) {
    const int before = open_descriptors();
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Lifecycle, StopEndsBothThreadsWellWithinItsWaits) {
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    const auto start = std::chrono::steady_clock::now();
    UpnpapiDeinit();
    // Each thread's pass waits at most a second, so neither wait runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// With its socket's file gone, the stop's wake-up datagram reaches nobody:
// the receiver still ends at its receive time-out, within the stop's wait,
// and closes the socket. A receiver left blocked would keep it open.
TEST_F(Lifecycle, StopEndsTheReceiverEvenWhenItsWakeUpIsLost) {
    const int before = open_descriptors();
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    ASSERT_EQ(unlink(kPath.c_str()), 0);
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_EQ(open_descriptors(), before);
}

class LifecycleWithDaemon : public Lifecycle {};

TEST_F(LifecycleWithDaemon, ARestartedLibraryServesRequestsAndFindsItsDevices) {
    TestDaemon daemon;
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev1", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_EQ(daemon.count("REMOVEDEV"), 0u) << "stopping sends nothing";

    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "var", "1"), UPNPAPI_OK) << "the device survived the restart";
    // The receiver of the second run hands the daemon's messages on.
    ASSERT_EQ(daemon.send_devdown(kName, "dev1"), 0);
    EXPECT_TRUE(daemon.wait_for_keyword("ACTION_RESP", 1, 5000ms));
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_ERR_FAILED) << "the dispatcher destroyed it";
}

// The stop waits for the dispatcher before it stops the receiver: a request
// that a callback made just before the stop still gets the answer that
// comes 0.3 s later.
TEST_F(LifecycleWithDaemon, ACallbacksRequestInFlightAtTheStopIsAnswered) {
    TestDaemon daemon;
    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "SETVAR") return Answer().after(300ms);
        return std::nullopt;
    });
    struct Call {
        UpnpapiDevice *device = nullptr;
        std::promise<int> result;
    } call;
    UpnpapiActionFunc set_var = [](void *context, UpnpapiDevice *device, const char *, const char *, const char *,
                                   const char *action, int, ActionArg *) -> int32_t {
        auto *c = static_cast<Call *>(context);
        if (std::string(action) == "Set") c->result.set_value(UpnpapiSetVar(device, "svc", "var", "1"));
        return 0;
    };
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiAddDevice("dev1", "reg", nullptr, set_var, &call, 0, 0, &call.device), UPNPAPI_OK);
    std::future<int> result = call.result.get_future();
    ASSERT_EQ(daemon.send_action(kName, "dev1", "1", "Set"), 0);
    ASSERT_TRUE(daemon.wait_for_keyword("SETVAR"));
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << "the stop waited for the callback";
    EXPECT_EQ(result.get(), UPNPAPI_OK);

    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(call.device), UPNPAPI_OK);
}

// Once the receiver has gone no answer can arrive: a request still waiting
// returns at once instead of after its 3 s, and leaves nothing on its device.
TEST_F(LifecycleWithDaemon, ARequestWaitingAtTheStopReturnsWithItAndLeavesNothing) {
    TestDaemon daemon;
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev1", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "SETVAR") return Answer::none();
        return std::nullopt;
    });
    const long blocks = steady(slab_live_blocks);
    const auto start = Clock::now();
    auto request = std::async(std::launch::async, [&] {
        int result = UpnpapiSetVar(device, "svc", "var", "1");
        return std::make_pair(result, Clock::now() - start);
    });
    ASSERT_TRUE(daemon.wait_for_keyword("SETVAR"));
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    auto [result, took] = request.get();
    EXPECT_EQ(result, UPNPAPI_ERR_TIMEOUT);
    EXPECT_LT(took, 2s) << "the request waited out its time after the stop";

    daemon.set_handler(nullptr);
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    EXPECT_EQ(settled(slab_live_blocks, blocks), blocks) << "the request's pending entry stayed on the device";
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

// A registration or removal whose wait the stop cuts short still ends its
// record, also when the registry has already gone (the second attempt of
// the registration comes after the stop): the next run can register the
// identifier again, and no block stays behind (the fixture counts them).
TEST_F(LifecycleWithDaemon, ARegistrationOrRemovalCutShortByTheStopLeavesNoRecord) {
    TestDaemon daemon;
    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "ADDDEV" || d.keyword == "REMOVEDEV") return Answer::none();
        return std::nullopt;
    });
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    auto registration = std::async(std::launch::async, [] {
        UpnpapiDevice *device = nullptr;
        return UpnpapiAddDevice("dev1", "reg", nullptr, nullptr, nullptr, 1, 500, &device);
    });
    ASSERT_TRUE(daemon.wait_for_keyword("ADDDEV"));
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_EQ(registration.get(), UPNPAPI_ERR_FAILED);

    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "REMOVEDEV") return Answer::none();
        return std::nullopt;
    });
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev1", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
    auto removal = std::async(std::launch::async, [device] { return UpnpapiRemoveDevice(device); });
    ASSERT_TRUE(daemon.wait_for_keyword("REMOVEDEV"));
    EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
    EXPECT_EQ(removal.get(), UPNPAPI_ERR_TIMEOUT);

    daemon.set_handler(nullptr);
    ASSERT_EQ(UpnpapiInit(kName), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiAddDevice("dev1", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

}  // namespace
