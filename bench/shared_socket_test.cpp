// The two hand-offs of the shared-socket floor: every thread gets each of
// its replies, none waits for ever, none is left over, whatever the number
// of threads. The sockets live in a folder of the test's own.
#include "answering_daemon.h"
#include "peer_processes.h"
#include "shared_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRoundTrips = 300;

class SharedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(folder_.data()), nullptr);
        echo_path_ = folder_.c_str() + std::string("/echo");
        shared_path_ = folder_.c_str() + std::string("/shared");
    }
    void TearDown() override { rmdir(folder_.c_str()); }

    // `threads` threads of `kRoundTrips` each; how many succeeded.
    template <typename HandOff>
    int run(int threads) {
        bench::EchoProcess echo(echo_path_);
        EXPECT_TRUE(echo.ok());
        bench::SharedSocket socket(shared_path_.c_str(), bench::address_of(echo_path_), 84, 36);
        EXPECT_TRUE(socket.ok());
        std::atomic<int> succeeded{0};
        {
            HandOff hand_off(socket, threads);
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    for (int i = 0; i < kRoundTrips; ++i) succeeded += hand_off.round_trip(t) ? 1 : 0;
                });
            for (auto &worker : workers) worker.join();
        }
        // A thread that returned before its reply came would leave one behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char left[64];
        EXPECT_LT(recv(socket.fd(), left, sizeof left, MSG_DONTWAIT), 0) << "a reply nobody waited for";
        return succeeded.load();
    }

    std::string folder_ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/shared-XXXXXX";
    std::string echo_path_, shared_path_;
};

TEST_F(SharedSocketTest, LeaderFollowerHandsEveryReplyToItsThread) {
    for (int threads : {1, 2, 4, 16, 64}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(run<bench::LeaderFollower>(threads), threads * kRoundTrips);
    }
}

TEST_F(SharedSocketTest, ReaderHandsEveryReplyToItsThread) {
    for (int threads : {1, 2, 4, 16, 64}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(run<bench::Reader>(threads), threads * kRoundTrips);
    }
}

}  // namespace
