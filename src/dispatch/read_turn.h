// Who reads the control socket: the receiver thread, or one requester that
// waits for its reply. A requester that finds nobody reading reads the
// socket itself until its own reply is in, handling every other datagram on
// the way as the receiver would; then it hands the socket back to the
// receiver if other requesters still wait, else to nobody. The receiver
// gives the socket up once every waiting requester has its reply, and parks
// until it is handed back or for a short while, after which it takes the
// socket if nobody reads: a single requester's requests then wake no other
// thread, and the receiver wakes once per burst, not per request.
#pragma once

#include "registry/registry.h"
#include "wire/control_socket.h"

#include <chrono>
#include <cstdint>
#include <memory>

// How long the receiver parks before it looks whether the socket is free.
constexpr std::chrono::milliseconds kReceiverPark{10};

// A new run of the library: the receiver reads, and the turns of requesters
// of an earlier run count no more.
void read_turn_reset();

// A requester's place among those waiting for replies, from before its send
// to the end of its wait. Declared after the requester's PendingWait, so
// that it leaves first.
class ReadTurn {
public:
    explicit ReadTurn(PendingWait &wait);
    // A reader hands the socket on: back to the receiver while other
    // requesters wait, else to nobody.
    ~ReadTurn();
    ReadTurn(const ReadTurn &) = delete;
    ReadTurn &operator=(const ReadTurn &) = delete;

    // When this requester reads the socket, or nobody does and it takes it:
    // reads and handles one datagram, waiting until `deadline` at most, and
    // true. False, having read nothing, while another thread reads.
    bool read_one(std::chrono::steady_clock::time_point deadline);

private:
    friend struct ReadTurnList;
    PendingWait &wait_;
    std::shared_ptr<ControlSocket> socket_;
    uint64_t run_ = 0;          // set when it joins, under the list's mutex
    ReadTurn *next_ = nullptr;  // guarded by the list's mutex
};

// The receiver's side. Whether the receiver reads now: true when the socket
// is its own, or nobody read it and it took it.
bool read_turn_receiver_reads();
// Waits until the socket is handed back to the receiver, kReceiverPark at
// most.
void read_turn_receiver_park();
// After a datagram the receiver read: true when it has given the socket up,
// because every requester waiting has its reply; it then parks.
bool read_turn_receiver_yields();
// The receiver ends: a socket it read is nobody's, and none is handed back
// to it.
void read_turn_receiver_leaves();
