#include "shared_socket.h"

#include "answering_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace bench {

namespace {

constexpr uint32_t kStop = 0xffffffff;  // the thread number that ends the Reader

uint32_t thread_of(const unsigned char *datagram) {
    uint32_t thread;
    std::memcpy(&thread, datagram + 4, sizeof thread);
    return thread;
}

}  // namespace

SharedSocket::SharedSocket(const char *path, const sockaddr_un &echo, std::size_t request_size, std::size_t reply_size)
    : path_(path), echo_(echo), reply_size_(reply_size), request_(request_size < 8 ? 8 : request_size, 'q'),
      buffers_(kBatch * (kMaxDatagram + 1)) {
    const auto want = static_cast<uint32_t>(reply_size);
    std::memcpy(request_.data(), &want, sizeof want);
    for (unsigned i = 0; i < kBatch; ++i) {
        vectors_[i] = {buffers_.data() + i * (kMaxDatagram + 1), kMaxDatagram + 1};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
    fd_ = bind_datagram(path);
}

SharedSocket::~SharedSocket() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(path_);
}

bool SharedSocket::send_for(uint32_t thread) const {
    // Each thread its own copy: the request's bytes differ only in the number.
    unsigned char datagram[kMaxDatagram];
    std::memcpy(datagram, request_.data(), request_.size());
    std::memcpy(datagram + 4, &thread, sizeof thread);
    return sendto(fd_, datagram, request_.size(), 0, reinterpret_cast<const sockaddr *>(&echo_), sizeof echo_) ==
           static_cast<ssize_t>(request_.size());
}

bool SharedSocket::post_reply(uint32_t thread) const {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_un to = address_of(path_);
    std::vector<unsigned char> reply(reply_size_ < 8 ? 8 : reply_size_);
    std::memcpy(reply.data() + 4, &thread, sizeof thread);
    const bool sent = sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
                      static_cast<ssize_t>(reply.size());
    close(fd);
    return sent;
}

bool SharedSocket::receive_batch(std::vector<uint32_t> &threads) {
    threads.clear();
    int n;
    do n = recvmmsg(fd_, messages_, kBatch, MSG_WAITFORONE, nullptr);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i)
        if (messages_[i].msg_len == reply_size_)
            threads.push_back(thread_of(static_cast<const unsigned char *>(vectors_[i].iov_base)));
    return true;
}

LeaderFollower::LeaderFollower(SharedSocket &socket, int threads)
    : socket_(socket), done_(static_cast<std::size_t>(threads)), sleeping_(static_cast<std::size_t>(threads)) {
    for (int t = 0; t < threads; ++t) waiters_.push_back(std::make_unique<Waiter>());
    batch_.reserve(kBatch);
}

void LeaderFollower::wake(uint32_t thread) {
    if (!sleeping_[thread]) return;
    sleeping_[thread] = 0;
    waiters_[thread]->wake.release();
}

bool LeaderFollower::round_trip(int thread) {
    const auto self = static_cast<uint32_t>(thread);
    if (!socket_.send_for(self)) return false;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (done_[self]) {
            done_[self] = 0;
            return true;
        }
        if (!leading_) break;
        sleeping_[self] = 1;
        lock.unlock();
        waiters_[self]->wake.acquire();
        lock.lock();
    }
    leading_ = true;
    bool ok = true;
    while (ok && !done_[self]) {
        lock.unlock();
        ok = socket_.receive_batch(batch_);
        lock.lock();
        for (uint32_t t : batch_) {
            if (t >= done_.size()) continue;
            done_[t] = 1;
            wake(t);
        }
    }
    done_[self] = 0;
    leading_ = false;
    // The next waiting thread whose reply is still out reads on.
    const std::size_t n = done_.size();
    for (std::size_t i = 1; i <= n; ++i) {
        const auto t = static_cast<uint32_t>((self + i) % n);
        if (sleeping_[t] && !done_[t]) {
            wake(t);
            break;
        }
    }
    return ok;
}

Reader::Reader(SharedSocket &socket, int threads) : socket_(socket) {
    for (int t = 0; t < threads; ++t) waiters_.push_back(std::make_unique<Waiter>());
    thread_ = std::thread([this] {
        std::vector<uint32_t> batch;
        batch.reserve(kBatch);
        for (;;) {
            if (!socket_.receive_batch(batch)) {
                std::perror("shared socket reader");
                std::abort();  // the waiting threads would never wake
            }
            for (uint32_t t : batch) {
                if (t == kStop) return;
                if (t < waiters_.size()) waiters_[t]->wake.release();
            }
        }
    });
}

Reader::~Reader() {
    if (!socket_.post_reply(kStop)) {
        std::perror("shared socket reader stop");
        std::abort();  // join would wait for ever
    }
    thread_.join();
}

bool Reader::round_trip(int thread) {
    if (!socket_.send_for(static_cast<uint32_t>(thread))) return false;
    waiters_[static_cast<std::size_t>(thread)]->wake.acquire();
    return true;
}

}  // namespace bench
