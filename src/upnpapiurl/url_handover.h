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

// url_mailbox_sem held: the mailbox items and what else it guards.
class MailboxLock {
public:
    MailboxLock() : sem_(url_mailbox_sem.load()) { csem_p(sem_); }
    ~MailboxLock() { csem_v(sem_); }
    MailboxLock(const MailboxLock &) = delete;
    MailboxLock &operator=(const MailboxLock &) = delete;

private:
    csem_t sem_;
};

// url_done_sem held by a requester or the start, from its turn to its end.
class ServerTurn {
public:
    ServerTurn() : sem_(url_done_sem.load()) { csem_p(sem_); }
    ~ServerTurn() { csem_v(sem_); }
    ServerTurn(const ServerTurn &) = delete;
    ServerTurn &operator=(const ServerTurn &) = delete;

    // The requester's wait: returns once the item it posted has been served
    // (or refused by a server that stops).
    void await_served() { csem_p(sem_); }
    // The start's wait: returns once the new server thread is up, or has
    // given up and ended URL support.
    void await_start_up() { csem_p(sem_); }

private:
    csem_t sem_;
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
