// The daemon's datagram socket /var/tmp/me_upnpd.ctl: binding it (a stale
// file is taken over, see daemon_socket.h), reading one datagram, and sending in
// order per application, holding back what a full queue refused for a
// retry instead of blocking the main loop.
#pragma once

#include "daemon_socket.h"

#include <deque>
#include <functional>
#include <map>
#include <string>

namespace upnpd_host {

enum class SendResult { Sent, Queued, Gone };

class HostSocket {
public:
    HostSocket() = default;
    ~HostSocket();
    HostSocket(const HostSocket &) = delete;
    HostSocket &operator=(const HostSocket &) = delete;

    bool open(std::string &error);
    int fd() const { return fd_; }

    struct Datagram {
        std::string bytes;       // what was read, at most one byte more than a datagram holds
        std::size_t length = 0;  // its real length
        std::string sender;      // the sender's path; "" unnamed, "@..." abstract
    };
    // False when nothing is waiting.
    bool receive(Datagram &d);

    // Frames and sends `text`. Gone: the application's socket is gone.
    SendResult send(const std::string &to, const std::string &text);
    // Retries what is held back; returns whether anything is still held.
    bool flush();
    // Forgets what is held back for an application that went away.
    void forget(const std::string &to);

private:
    SendResult send_now(const std::string &to, const std::string &datagram);

    int fd_ = -1;
    mirqtools::SocketFile file_;
    std::map<std::string, std::deque<std::string>> held_;
};

}  // namespace upnpd_host
