// The simulator's I/O: the daemon's datagram socket, the command socket for
// upnpctl and one poll loop over both, feeding the protocol state in
// simulator.h and answering commands when their messages are answered.
#pragma once

#include "daemon_socket.h"
#include "simulator.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace upnpd_sim {

class Server {
public:
    Server(Simulator &sim, std::string command_path);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the daemon's path and the command socket; a socket file whose
    // owner is gone is taken over, a live owner is an error (text in `error`).
    bool open(std::string &error);
    // Serves until `stop_fd` becomes readable (a signalfd).
    void run(int stop_fd);

private:
    struct Client {
        int fd = -1;
        std::string in, out;
        bool waiting = false;            // a message of ours awaits the application's answer
        bool closing = false;            // close once `out` is written
        SteadyClock::time_point active;  // its last byte either way, or its last answer
    };

    void read_datagram();
    void accept_client();
    void read_client(std::uint64_t id);
    void process_lines(std::uint64_t id);
    void write_client(std::uint64_t id);
    void close_client(std::uint64_t id);
    // Idle: nothing awaited from the application, and no byte either way
    // for a while (a client that does not read its answer is idle too).
    std::optional<std::uint64_t> longest_idle() const;
    void close_idle_clients();
    std::optional<SteadyClock::time_point> next_idle_deadline() const;
    void handle_command(std::uint64_t id, const std::string &line);
    void answer(std::uint64_t id, const Value &v);
    void deliver_completions();
    Value send_own(std::uint64_t id, const Value &request);

    Simulator &sim_;
    std::string command_path_;
    int daemon_fd_ = -1;
    int listen_fd_ = -1;
    mirqtools::SocketFile daemon_file_, command_file_;
    std::map<std::uint64_t, Client> clients_;
    std::uint64_t next_client_ = 1;
};

}  // namespace upnpd_sim
