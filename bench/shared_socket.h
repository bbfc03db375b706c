// The floor for many threads on one datagram socket: N threads share ONE
// socket towards the echo peer, each with one request outstanding, its
// thread number in bytes 4..8 of the request (the echo peer sends them back).
// Two hand-offs of the replies, the better of which is the floor:
// - LeaderFollower: a waiting thread reads for all (recvmmsg, up to
//   kBatch at a time) until its own reply came, then hands the reading on
//   to another waiting thread;
// - Reader: one thread of its own reads (recvmmsg) and wakes each reply's
//   thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace bench {

inline constexpr unsigned kBatch = 16;

// One socket bound at `path`, requests of `request_size` bytes asking the
// echo peer at `echo` for `reply_size` bytes.
class SharedSocket {
public:
    SharedSocket(const char *path, const sockaddr_un &echo, std::size_t request_size, std::size_t reply_size);
    ~SharedSocket();
    SharedSocket(const SharedSocket &) = delete;
    SharedSocket &operator=(const SharedSocket &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const char *path() const { return path_; }
    bool send_for(uint32_t thread) const;
    // A reply for `thread` as if from the echo peer, from a socket of its own.
    bool post_reply(uint32_t thread) const;
    // Reads up to kBatch replies (blocking for the first); the thread
    // number of each well-formed one goes to `threads`. false on an error.
    bool receive_batch(std::vector<uint32_t> &threads);

private:
    const char *path_;
    int fd_ = -1;
    sockaddr_un echo_;
    std::size_t reply_size_;
    std::vector<unsigned char> request_;
    std::vector<unsigned char> buffers_;
    mmsghdr messages_[kBatch]{};
    iovec vectors_[kBatch]{};
};

// A sleeping thread, woken once per post.
struct Waiter {
    std::binary_semaphore wake{0};
};

class LeaderFollower {
public:
    LeaderFollower(SharedSocket &socket, int threads);
    bool round_trip(int thread);

private:
    void wake(uint32_t thread);  // with mutex_ held

    SharedSocket &socket_;
    std::mutex mutex_;
    bool leading_ = false;
    std::vector<char> done_, sleeping_;  // per thread, under mutex_
    std::vector<std::unique_ptr<Waiter>> waiters_;
    std::vector<uint32_t> batch_;  // the leader's
};

class Reader {
public:
    Reader(SharedSocket &socket, int threads);
    ~Reader();  // stops and joins the reading thread
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    bool round_trip(int thread);

private:
    SharedSocket &socket_;
    std::vector<std::unique_ptr<Waiter>> waiters_;
    std::vector<char> failed_;
    std::thread thread_;
};

}  // namespace bench
