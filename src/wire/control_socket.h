// The application's control socket. Senders and readers each hold a
// reference while they use the descriptor, so shutdown never closes it
// under a thread that is still sending or waiting on it, and a reused
// descriptor number is never mistaken for ours.
//
// The socket is connected to the daemon's socket once that passed the
// owner check: the kernel then sends to that socket alone (never to one
// bound later at its path) and refuses datagrams from every other sender.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <sys/types.h>

constexpr size_t kSocketAddressLength = 110;
// How long a request waits for its daemon, the send included; a send to a
// daemon whose queue is full blocks at most as long.
constexpr int kRequestWaitMs = 3000;

class ControlSocket {
public:
    ControlSocket(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    ~ControlSocket();
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;
    int fd() const { return fd_; }
    // Readable once the socket is stopped: every reader polls it beside the
    // socket.
    int stop_fd() const { return stop_fd_; }
    // Ends every wait on the socket, now and later.
    void stop() const;
    // Connected to a daemon socket that passed the owner check; true, or
    // false when none is there (then the socket is connected to nothing).
    bool connect_to_daemon();
    bool connected() const { return connected_.load(); }
    // A send found the daemon gone: the next send connects anew.
    void lost_daemon() { connected_.store(false); }

private:
    int fd_;
    int stop_fd_;
    std::mutex connect_mutex_;  // one connect at a time; never held while sending
    std::atomic<bool> connected_{false};
};

// Creates and binds the socket for the application name, taking over the
// file of a socket that no process owns any more, and connects it to the
// daemon if one is there. A result code.
int control_socket_open(const char *name);
// Drops the library's own reference and removes the socket's file.
void control_socket_close(const char *name);
// The open socket, or null while the library does not run.
std::shared_ptr<ControlSocket> control_socket_current();

// "/var/tmp/me_<name>.ctl", cut to 107 characters.
void wire_socket_path(const char *name, char path[108]);
// Sends one datagram (marker, then `length` bytes of text) to the daemon,
// waiting at most kRequestWaitMs for room in its queue. A library code:
// UPNPAPI_OK, or UPNPAPI_ERR_SEND (also when no trusted daemon socket is
// at its path: nothing is sent then).
int wire_send(const char *msg_text, size_t length);
// The dispatcher's sends. A library code: as wire_send, or
// UPNPAPI_ERR_TOO_LONG, with nothing sent, beyond kMaxMessage bytes.
int wire_send_answer(const char *msg_text, size_t length);
