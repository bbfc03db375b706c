// Per-thread socket loop: components register pollers on the thread that is
// to serve their sockets; csock_select() runs one poll() pass over all of
// them. State is thread_local, so no locking is needed and a poller can never
// be called on a foreign thread.
#include "mirqcsock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include <poll.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int64_t kDefaultTimeoutUs = 1000000;

struct Poller {
    csock_poller_t id;
    csock_poller_ops ops;
    void *ctx;
    bool removed;
};

// Handles are process-wide so that a handle of one thread never names a
// poller of another.
std::atomic<uint32_t> g_last_id{0};

struct Loop {
    std::vector<Poller> pollers;
    int64_t timeout_us = kDefaultTimeoutUs;
    bool in_pass = false;

    Loop() = default;
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    ~Loop() { release_all(); }

    Poller *find(csock_poller_t id) {
        for (auto &p : pollers)
            if (p.id == id && !p.removed) return &p;
        return nullptr;
    }

    void compact() {
        std::erase_if(pollers, [](const Poller &p) { return p.removed; });
    }

    // Drops every poller, telling each through release(). A release() may
    // remove other pollers (they are then skipped) or add new ones (they are
    // released in turn).
    void release_all() {
        while (!pollers.empty()) {
            Poller p = pollers.front();
            pollers.erase(pollers.begin());
            if (!p.removed && p.ops.release) p.ops.release(p.ctx);
        }
        timeout_us = kDefaultTimeoutUs;
    }
};

thread_local Loop t_loop;

}  // namespace

struct csock_pollset {
    std::vector<pollfd> fds;
};

namespace {

// Kept per thread so that its room is reused from pass to pass.
thread_local csock_pollset t_set;

// Waits like poll() for at most wait_us microseconds; ppoll for the
// microseconds that poll()'s milliseconds would round away.
int wait_for(std::vector<pollfd> &fds, int64_t wait_us) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(wait_us / 1000000);
    ts.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000;
    return ppoll(fds.data(), fds.size(), &ts, nullptr);
}

}  // namespace

EXPORT int csock_pollset_add(struct csock_pollset *set, int fd, short events) {
    if (!set || fd < 0) return -1;
    if (set->fds.size() >= static_cast<size_t>(INT_MAX)) return -1;
    try {
        set->fds.push_back(pollfd{fd, events, 0});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return static_cast<int>(set->fds.size() - 1);
}

EXPORT short csock_pollset_revents(const struct csock_pollset *set, int slot) {
    if (!set || slot < 0 || static_cast<size_t>(slot) >= set->fds.size()) return 0;
    return set->fds[static_cast<size_t>(slot)].revents;
}

EXPORT void csock_set_select_timeout(const struct csock_timeout *timeout) {
    if (!timeout) {
        t_loop.timeout_us = kDefaultTimeoutUs;
        return;
    }
    int64_t sec = timeout->sec < 0 ? 0 : timeout->sec;
    int64_t usec = timeout->usec < 0 ? 0 : timeout->usec;
    t_loop.timeout_us = sec * 1000000 + usec;
}

EXPORT csock_poller_t csock_poller_add(const struct csock_poller_ops *ops, void *ctx) {
    if (!ops || !ops->fill || !ops->run) return 0;
    uint32_t id = ++g_last_id;
    if (id == 0) id = ++g_last_id;
    try {
        t_loop.pollers.push_back(Poller{id, *ops, ctx, false});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return id;
}

EXPORT int csock_poller_remove(csock_poller_t poller) {
    Loop &loop = t_loop;
    Poller *p = poller ? loop.find(poller) : nullptr;
    if (!p) return -1;
    // During a pass the vector is being walked by index: mark now, compact
    // when the pass ends.
    p->removed = true;
    if (!loop.in_pass) loop.compact();
    return 0;
}

EXPORT int csock_select(void) {
    Loop &loop = t_loop;
    if (loop.in_pass) return -1;  // a callback called us; refuse rather than recurse
    loop.in_pass = true;

    csock_pollset &set = t_set;
    set.fds.clear();
    // A poller sees at most what a long holds (35 minutes on a 32-bit CPU);
    // a longer time-out is kept whole unless one lowers it, so that a
    // thread can wait for its sockets alone.
    int64_t wait_us = loop.timeout_us;

    // Only pollers present at the start of the pass take part in it.
    const size_t count = loop.pollers.size();
    for (size_t i = 0; i < count; ++i) {
        if (loop.pollers[i].removed) continue;
        Poller p = loop.pollers[i];  // the vector may grow inside fill()
        const long offered = wait_us > LONG_MAX ? LONG_MAX : static_cast<long>(wait_us);
        long limit = offered;
        p.ops.fill(p.ctx, &set, &limit);
        if (limit < 0) limit = 0;
        if (limit < offered) wait_us = limit;
    }

    int ready = wait_for(set.fds, wait_us);
    if (ready < 0) {
        // On failure nothing counts as ready.
        if (errno == EINTR) ready = 0;
        for (pollfd &fd : set.fds) fd.revents = 0;
    }

    for (size_t i = 0; i < count; ++i) {
        if (loop.pollers[i].removed) continue;
        Poller p = loop.pollers[i];
        p.ops.run(p.ctx, &set);
    }

    loop.in_pass = false;
    loop.compact();
    return ready;
}

EXPORT void cfile_exit(void) {
    Loop &loop = t_loop;
    if (loop.in_pass) return;
    loop.release_all();
}
