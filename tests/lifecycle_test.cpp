// Starting and stopping the library: the control socket's file, the
// registry semaphore, the threads, and the results of every misuse.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;

constexpr const char *kName = "lctest";
const std::string kPath = app_socket_path(kName);

bool is_socket_file(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket bound at `path`, as another live process would hold it.
int bind_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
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

TEST_F(Lifecycle, AnOverLongNameCutsThePathAndStillWorks) {
    const std::string name(120, 'n');
    ASSERT_EQ(UpnpapiInit(name.c_str()), UPNPAPI_OK);
    const std::string cut = ("/var/tmp/me_" + name + ".ctl").substr(0, 107);
    EXPECT_TRUE(is_socket_file(cut));
    UpnpapiDeinit();
    EXPECT_FALSE(is_socket_file(cut));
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
    close(owner);
    unlink(kPath.c_str());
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

}  // namespace
