// The daemon's datagram socket /var/tmp/me_upnpd.ctl: binding it (a stale
// file is taken over, see daemon_socket.h), reading one datagram, and sending in
// order per application. What a full queue refused is held back and sent
// once the GLib main loop sees room again, without blocking the loop and
// without a retry timer.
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
    // Runs when held-back datagrams find the application's socket gone.
    void on_gone(std::function<void(const std::string &)> gone) { gone_ = std::move(gone); }
    // Forgets what is held back for an application that went away.
    void forget(const std::string &to);

private:
    // What waits for one application. The probe is a datagram socket
    // connected to the application's: it polls writable once the
    // application's queue has room, which the daemon's own unconnected
    // socket cannot tell. The datagrams still go from the daemon's socket,
    // the only sender the library hears.
    struct Held {
        HostSocket *owner = nullptr;
        std::deque<std::string> datagrams;
        int probe = -1;
        unsigned watch = 0;   // the GLib source waiting for room
        int watched_fd = -1;  // the probe or the daemon's socket
    };
    using Entry = std::map<std::string, Held>::value_type;

    SendResult send_now(const std::string &to, const std::string &datagram);
    // Waits for room in the application's queue or, when the daemon's own
    // send buffer is what refused, in that; false when the application's
    // socket is gone.
    bool wait_for_room(Entry &entry);
    // The watch's callback, `data` the Entry: sends what it can, then
    // waits on, or ends the watch when all went or the application is gone.
    static int writable(void *data);
    // Sends what waits, in order, until something refuses.
    SendResult flush(Entry &entry);
    static void release(Held &held);

    int fd_ = -1;
    mirqtools::SocketFile file_;
    std::map<std::string, Held> held_;
    std::function<void(const std::string &)> gone_;
};

}  // namespace upnpd_host
