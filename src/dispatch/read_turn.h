// Who reads the control socket: the receiver thread, or one requester that
// waits for its reply; one at a time, so the daemon's messages are handled
// in the order they came. Idle, the receiver sleeps in epoll on the socket
// and its stop. A requester that finds nobody reading takes the socket: it
// switches the receiver's watch of the socket off, reads until its own
// reply is in, and switches the watch on again, which wakes the receiver
// only if datagrams came meanwhile. A requester that finds another reader
// sleeps until that reader hands it its reply. Whoever waits for what,
// every datagram is read as it arrives, and nobody wakes on a timer.
#pragma once

#include "dispatch.h"
#include "registry/registry.h"
#include "wire/control_socket.h"

#include <chrono>
#include <memory>
#include <mutex>

class SocketReader {
public:
    // Null on a fault (no descriptor, no memory).
    static std::shared_ptr<SocketReader> create(std::shared_ptr<ControlSocket> socket);
    SocketReader(std::shared_ptr<ControlSocket> socket, int epoll_fd);
    ~SocketReader();
    SocketReader(const SocketReader &) = delete;
    SocketReader &operator=(const SocketReader &) = delete;

    // The receiver's side. Sleeps until a datagram waits while nobody
    // reads; the socket is then the receiver's: true. False on the stop.
    bool receiver_await();
    // Reads what waits, a batch or less, and lets the socket go.
    void receiver_drain();

    // A requester's side: when nobody reads, reads the socket until `wait`
    // is woken, `deadline` or the stop, and true; false at once, having
    // read nothing, while another thread reads or the run is over.
    bool lead(PendingWait &wait, std::chrono::steady_clock::time_point deadline);
    // No requester takes the socket from now on.
    void close();

private:
    enum class Reader { Nobody, Receiver, Requester };
    // The receiver's epoll watches the socket for `events` (0: not at all).
    void watch_socket(uint32_t events);

    const std::shared_ptr<ControlSocket> socket_;
    const int epoll_fd_;
    std::mutex mutex_;  // held to look and to hand over, never while reading
    Reader reader_ = Reader::Nobody;
    bool closed_ = false;
    ReceiveBatch batch_;  // used by the reader alone
};

// A new run: a reader of the socket, which the receiver and the requesters
// of this run share. Null on a fault.
std::shared_ptr<SocketReader> read_turn_open(std::shared_ptr<ControlSocket> socket);
// The run ends: no requester takes the socket any more.
void read_turn_close();
// SocketReader::lead on the current run's reader; false when none runs.
bool read_turn_lead(PendingWait &wait, std::chrono::steady_clock::time_point deadline);
