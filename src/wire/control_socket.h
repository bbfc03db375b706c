// The application's control socket. Senders and the receiver each hold a
// reference while they use the descriptor, so shutdown never closes it
// under a thread that is still sending or waiting on it, and a reused
// descriptor number is never mistaken for ours.
#pragma once

#include <cstddef>
#include <memory>

#include <sys/types.h>

constexpr size_t kSocketAddressLength = 110;
// How long a request waits for its daemon, the send included; a send to a
// daemon whose queue is full blocks at most as long.
constexpr int kRequestWaitMs = 3000;

class ControlSocket {
public:
    explicit ControlSocket(int fd) : fd_(fd) {}
    ~ControlSocket();
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Creates and binds the socket for the application name, taking over the
// file of a socket that no process owns any more. A result code.
int control_socket_open(const char *name);
// Drops the library's own reference and removes the socket's file.
void control_socket_close(const char *name);
// The open socket, or null while the library does not run.
std::shared_ptr<ControlSocket> control_socket_current();
// Whether the daemon's socket file is one the library may talk to: a socket
// itself (no symlink), owned by a trusted user (root, this process's user,
// the daemon user). False otherwise: then no daemon is there for the
// library. The file is looked at again only when it was not trusted, was
// distrusted, or was last looked at a second ago or more; else no system
// call.
bool daemon_socket_trusted();
// Forgets the last look at the daemon's socket file: a check failed, or a
// send did.
void daemon_socket_distrust();
// Ends the receiver's wait at once: an empty datagram from an unnamed
// socket, which the receiver reads and drops.
void control_socket_wake(const char *name);

// "/var/tmp/me_<name>.ctl", cut to 107 characters.
void wire_socket_path(const char *name, char path[108]);
// Sends one datagram (marker, then `length` bytes of text) to the daemon,
// waiting at most kRequestWaitMs for room in its queue. A library code:
// UPNPAPI_OK, or UPNPAPI_ERR_SEND.
int wire_send(const char *msg_text, size_t length);
// The dispatcher's sends. A library code: as wire_send, or
// UPNPAPI_ERR_TOO_LONG, with nothing sent, beyond kMaxMessage bytes.
int wire_send_answer(const char *msg_text, size_t length);
