// The hand-overs between the web server thread and the threads that use it,
// as scoped objects. None can be copied or moved, so every take of a URL
// semaphore is given back on every path out of its scope.
//
// url_done_sem is a token of one: whoever holds it (a requester, or the
// start) is the only one with business in the mailbox. The server thread
// never takes it; it gives it back once, as the start-up signal or as the
// signal that the holder's item was served, and the holder takes it again
// before it gives it up for good.
#pragma once

#include "url_state.h"

// One take of a URL semaphore, given back when its scope ends.
class HeldSemaphore {
public:
    explicit HeldSemaphore(const std::atomic<csem_t> &slot) : sem_(slot.load()) { csem_p(sem_); }
    ~HeldSemaphore() { csem_v(sem_); }
    HeldSemaphore(const HeldSemaphore &) = delete;
    HeldSemaphore &operator=(const HeldSemaphore &) = delete;

protected:
    // Waits until another thread has given the semaphore back once more.
    void take_again() { csem_p(sem_); }

private:
    csem_t sem_;
};

// url_mailbox_sem held: the mailbox items and what else it guards.
class MailboxLock : HeldSemaphore {
public:
    MailboxLock() : HeldSemaphore(url_mailbox_sem) {}
};

// url_done_sem held by a requester or the start, from its turn to its end.
class ServerTurn : HeldSemaphore {
public:
    ServerTurn() : HeldSemaphore(url_done_sem) {}

    // The requester's wait: returns once the item it posted has been served
    // (or refused by a server that stops).
    void await_served() { take_again(); }
    // The start's wait: returns once the new server thread is up, or has
    // given up and ended URL support.
    void await_start_up() { take_again(); }
};

// The server thread's side: the holder's item is served. Needs the mailbox
// lock, so the holder reads the result only after the item's end.
inline void signal_served(const MailboxLock &) { csem_v(url_done_sem.load()); }

// The server thread's start-up signal, given when the scope of its
// start-up ends, whether the server came up or not.
class StartUpSignal {
public:
    StartUpSignal() = default;
    ~StartUpSignal() { csem_v(url_done_sem.load()); }
    StartUpSignal(const StartUpSignal &) = delete;
    StartUpSignal &operator=(const StartUpSignal &) = delete;
};
