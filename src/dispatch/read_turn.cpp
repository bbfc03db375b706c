// The turn at reading the control socket.
#include "read_turn.h"

#include "dispatch.h"

#include <condition_variable>
#include <mutex>
#include <poll.h>

namespace {

// Stands for the receiver as the reader.
const char receiver_mark = 0;
const void *const kReceiver = &receiver_mark;

}  // namespace

// The requesters waiting for replies and who reads, under one mutex. It is
// held only to look and to hand over, never while reading or sending.
struct ReadTurnList {
    std::mutex mutex;
    uint64_t run = 0;
    const void *reader = kReceiver;  // kReceiver, a ReadTurn, or null for nobody
    bool receiver_runs = false;
    ReadTurn *head = nullptr;
    std::condition_variable handed_back;  // the parked receiver's

    // Whether a requester of this run, other than `except`, waits for its
    // reply.
    bool others_wait(const ReadTurn *except) const {
        for (const ReadTurn *turn = head; turn; turn = turn->next_)
            if (turn != except && turn->run_ == run && !turn->wait_.woken()) return true;
        return false;
    }
    // A requester counts for the run that is current when it joins.
    void join(ReadTurn *turn) {
        std::lock_guard lock(mutex);
        turn->run_ = run;
        turn->next_ = head;
        head = turn;
    }
    // Whether requesters of this run wait, and every one has its reply.
    bool all_served() const {
        bool served = false;
        for (const ReadTurn *turn = head; turn; turn = turn->next_) {
            if (turn->run_ != run) continue;
            if (!turn->wait_.woken()) return false;
            served = true;
        }
        return served;
    }
};

namespace {

ReadTurnList turns;

}  // namespace

void read_turn_reset() {
    std::lock_guard lock(turns.mutex);
    ++turns.run;
    turns.reader = kReceiver;
    turns.receiver_runs = true;
}

ReadTurn::ReadTurn(PendingWait &wait) : wait_(wait), socket_(control_socket_current()) { turns.join(this); }

ReadTurn::~ReadTurn() {
    std::lock_guard lock(turns.mutex);
    for (ReadTurn **link = &turns.head; *link; link = &(*link)->next_) {
        if (*link != this) continue;
        *link = next_;
        break;
    }
    if (turns.reader != this) return;
    // While others wait, the receiver reads on for them: one thread that
    // drains the socket serves many requesters better than one that hands
    // it from sleeper to sleeper. Else nobody reads until the next request
    // or the receiver's next look; with no receiver, a waiting requester
    // takes the socket at its next poll.
    if (turns.receiver_runs && turns.others_wait(this)) {
        turns.reader = kReceiver;
        turns.handed_back.notify_one();
    } else {
        turns.reader = nullptr;
    }
}

bool ReadTurn::read_one(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(turns.mutex);
        if (run_ != turns.run || !socket_) return false;
        if (!turns.reader) turns.reader = this;
        if (turns.reader != this) return false;
    }
    // The receive waits up to its time-out, a second; in the last second of
    // the request's wait a poll bounds it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return true;
    if (left < std::chrono::seconds(1)) {
        pollfd readable{socket_->fd(), POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return true;
    }
    dispatch_receive_one(*socket_);
    return true;
}

bool read_turn_receiver_reads() {
    std::lock_guard lock(turns.mutex);
    if (!turns.reader) turns.reader = kReceiver;
    return turns.reader == kReceiver;
}

void read_turn_receiver_park() {
    std::unique_lock lock(turns.mutex);
    turns.handed_back.wait_for(lock, kReceiverPark, [] { return turns.reader == kReceiver; });
}

bool read_turn_receiver_yields() {
    std::lock_guard lock(turns.mutex);
    if (turns.reader != kReceiver || !turns.all_served()) return false;
    turns.reader = nullptr;
    return true;
}

void read_turn_receiver_leaves() {
    std::lock_guard lock(turns.mutex);
    turns.receiver_runs = false;
    if (turns.reader == kReceiver) turns.reader = nullptr;
}
