// The web server thread's wake-up descriptor.
#include "server_wake.h"

#include "mirqcsock.h"

#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Guards the descriptor against its closing: a waker never writes to a
// number that has meanwhile been closed and reused. A leaf: nothing is
// taken while it is held, and it is held only for one write that never
// blocks.
std::mutex wake_mutex;
// Written only by the web server thread, under wake_mutex; that thread
// reads it without.
int wake_fd = -1;
csock_poller_t wake_poller = 0;  // web server thread only

void fill(void *, csock_pollset *set, long *) { csock_pollset_add(set, wake_fd, POLLIN); }

// Every pass also serves the mailbox and looks at the stop, so the count
// itself tells nothing: it is only emptied.
void run(void *, const csock_pollset *) {
    uint64_t count = 0;
    (void)!read(wake_fd, &count, sizeof count);
}

}  // namespace

bool server_wake_open() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    {
        std::lock_guard lock(wake_mutex);
        wake_fd = fd;
    }
    static const csock_poller_ops ops = {fill, run, nullptr};
    wake_poller = csock_poller_add(&ops, nullptr);
    if (wake_poller != 0) return true;
    server_wake_close();
    return false;
}

void server_wake_close() {
    if (wake_poller) csock_poller_remove(wake_poller);
    wake_poller = 0;
    std::lock_guard lock(wake_mutex);
    if (wake_fd >= 0) close(wake_fd);
    wake_fd = -1;
}

void server_wake() {
    std::lock_guard lock(wake_mutex);
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
}
