// The turn at reading the control socket.
#include "read_turn.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// Tags stored with each watch, by which receiver_await tells the two descriptors apart.
constexpr uint32_t kSocketEvent = 0;
constexpr uint32_t kStopEvent = 1;

// Held only to copy or replace the pointer, not while a reader works.
std::mutex current_mutex;  // guards the slot
std::shared_ptr<SocketReader> current;

bool add_watch(int epoll_fd, int fd, uint32_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = tag;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

std::shared_ptr<SocketReader> SocketReader::create(std::shared_ptr<ControlSocket> socket) {
    if (!socket) return nullptr;
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return nullptr;
    // No SocketReader owns the descriptor yet, so a failure has to close it here.
    if (!add_watch(epoll_fd, socket->fd(), kSocketEvent) || !add_watch(epoll_fd, socket->stop_fd(), kStopEvent)) {
        ::close(epoll_fd);
        return nullptr;
    }
    return std::make_shared<SocketReader>(std::move(socket), epoll_fd);
}

SocketReader::SocketReader(std::shared_ptr<ControlSocket> socket, int epoll_fd)
    : socket_(std::move(socket)), epoll_fd_(epoll_fd) {}

SocketReader::~SocketReader() { ::close(epoll_fd_); }

// The change also applies to an epoll_wait already in progress, so the sleeping receiver need not
// be woken for it.
void SocketReader::watch_socket(uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u32 = kSocketEvent;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, socket_->fd(), &event);
}

bool SocketReader::receiver_await() {
    for (;;) {
        epoll_event events[2];
        const int count = epoll_wait(epoll_fd_, events, 2, -1);
        if (count < 0 && errno != EINTR) return false;
        // The stop is looked for before the turn is taken, so it wins over datagrams that are
        // ready too.
        for (int i = 0; i < count; ++i)
            if (events[i].data.u32 == kStopEvent) return false;
        // A requester may have taken the turn since epoll_wait returned, so the turn is decided
        // under the lock. An interrupted wait has a count of -1 and goes round again.
        std::lock_guard lock(mutex_);
        if (reader_ == Reader::Nobody && count > 0) {
            reader_ = Reader::Receiver;
            return true;
        }
        // A requester reads; it switched the watch off, so this sleeps
        // until it hands the socket back.
    }
}

// Needs the turn that receiver_await took. Forty waiting datagrams are read as 16, 16 and 8, and
// the 8 ends the loop.
void SocketReader::receiver_drain() {
    // A full batch is followed by another; what comes after a short one
    // wakes the epoll again, after a look at the stop.
    while (dispatch_receive_batch(*socket_, batch_) == kReceiveBatch) {
    }
    std::lock_guard lock(mutex_);
    reader_ = Reader::Nobody;
}

bool SocketReader::lead(PendingWait &wait, std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || reader_ != Reader::Nobody) return false;
        reader_ = Reader::Requester;
        // With the watch left on, the receiver would keep waking for datagrams that this thread is
        // about to read.
        watch_socket(0);
    }
    pollfd ready[2] = {{socket_->fd(), POLLIN, 0}, {socket_->stop_fd(), POLLIN, 0}};
    while (!wait.woken()) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with a timeout of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        const int count = poll(ready, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (count < 0 && errno != EINTR) break;
        if (ready[1].revents != 0) break;
        // One batch a round, so that the wake, the deadline and the stop are looked at in between.
        if (ready[0].revents != 0) dispatch_receive_batch(*socket_, batch_);
    }
    // The turn and the watch go back in one hold; otherwise the next requester could switch the
    // watch off in between and have it switched on again under it.
    std::lock_guard lock(mutex_);
    reader_ = Reader::Nobody;
    // Level-triggered: what came after the last batch wakes the receiver.
    watch_socket(EPOLLIN);
    // True says only that this thread had the turn; the caller checks for itself whether its reply
    // came.
    return true;
}

// A requester already reading is not interrupted by this; its own loop ends it.
void SocketReader::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

std::shared_ptr<SocketReader> read_turn_open(std::shared_ptr<ControlSocket> socket) {
    std::shared_ptr<SocketReader> reader = SocketReader::create(std::move(socket));
    std::lock_guard lock(current_mutex);
    // After a fault this stores null, and read_turn_lead then returns false.
    current = reader;
    return reader;
}

void read_turn_close() {
    std::shared_ptr<SocketReader> dropped;
    {
        std::lock_guard lock(current_mutex);
        dropped = std::move(current);
    }
    // Closed after current_mutex is released, so the two locks are not held together.
    if (dropped) dropped->close();
}

bool read_turn_lead(PendingWait &wait, std::chrono::steady_clock::time_point deadline) {
    // This copy keeps the reader and its descriptors alive through lead, even if read_turn_close
    // empties the slot meanwhile.
    std::shared_ptr<SocketReader> reader;
    {
        std::lock_guard lock(current_mutex);
        reader = current;
    }
    return reader && reader->lead(wait, deadline);
}
