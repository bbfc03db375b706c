/*
 * One thread runs everything here: run() polls the stop descriptor, the datagram socket, the
 * listening socket and the command clients, so a handler that blocks stops them all. A command
 * line passes from read_client through process_lines to handle_command, which either puts an
 * answer in the client's `out` or, in send_own, sends a datagram to an application and marks the
 * client as waiting. The application's reply reaches the simulator through read_datagram, and
 * deliver_completions turns the resulting completion into the client's answer. The simulator knows
 * a waiting client only by its number. open() must succeed before run().
 */
#include "server.h"

#include "command_channel.h"
#include "daemon_socket.h"
#include "errno_text.h"
#include "unix_address.h"
#include "wire.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace upnpd_sim {

namespace wire = mirqtools::wire;
namespace errors = mirqtools::errors;

namespace {

constexpr std::size_t kMaxClients = 64;
// A command client that sends nothing and awaits nothing this long is
// closed; upnpctl sends its command at once.
constexpr auto kClientIdle = std::chrono::seconds(5);
constexpr std::int64_t kDefaultWaitMs = 5000;
constexpr std::int64_t kMaxWaitMs = 60000;
// Datagrams handled per loop pass, so that a flood cannot starve commands.
constexpr int kDatagramsPerPass = 64;

Value failure(const char *word, std::string message) {
    Value v = Value::object();
    v.set("ok", false).set("error", word).set("message", std::move(message));
    return v;
}

}  // namespace

Server::Server(Simulator &sim, std::string command_path) : sim_(sim), command_path_(std::move(command_path)) {}

// Also serves after an open() that failed halfway: descriptors still at -1 are left alone.
Server::~Server() {
    for (auto &[id, c] : clients_) close(c.fd);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (daemon_fd_ >= 0) close(daemon_fd_);
    command_file_.remove();
    daemon_file_.remove();
}

bool Server::open(std::string &error) {
    daemon_fd_ = mirqtools::bind_daemon_socket(SOCK_DGRAM, wire::kDaemonPath, error);
    if (daemon_fd_ < 0) return false;
    // The path is recorded only once the bind has succeeded, so that a failed bind on a path some
    // live process holds does not make the destructor remove that process's socket file.
    daemon_file_.bound(wire::kDaemonPath);
    listen_fd_ = mirqtools::bind_daemon_socket(SOCK_STREAM, command_path_, error);
    if (listen_fd_ < 0) return false;
    command_file_.bound(command_path_);
    if (listen(listen_fd_, 16) != 0) {
        error = command_path_ + ": listen: " + mirqtools::errno_text(errno);
        return false;
    }
    return true;
}

void Server::run(int stop_fd) {
    for (;;) {
        // The first three entries are fixed, so the client in ids[i] is entry 3 + i; the handling
        // below relies on that offset.
        std::vector<pollfd> fds = {{stop_fd, POLLIN, 0}, {daemon_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<std::uint64_t> ids;
        for (auto &[id, c] : clients_) {
            // A client with an unwritten answer is not read from, so its further commands stay in
            // the kernel's buffer. A waiting client is still read, which is how its hanging up is
            // noticed.
            short events = c.out.empty() ? POLLIN : POLLOUT;
            fds.push_back({c.fd, events, 0});
            ids.push_back(id);
        }
        int wait_ms = -1;
        auto deadline = sim_.next_deadline();
        if (auto idle = next_idle_deadline(); idle && (!deadline || *idle < *deadline)) deadline = idle;
        if (deadline) {
            // The cast cuts off fractions of a millisecond, so 1 is added: with 0.4 ms left poll
            // waits 1 ms instead of returning at once, again and again, until the deadline. A
            // deadline that passed 5 ms ago gives max(-4, 0) = 0, since a negative time would make
            // poll wait without end.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            wait_ms = static_cast<int>(std::max<std::int64_t>(left.count() + 1, 0));
        }
        // After EINTR the revents are still the zeros set above, so the pass handles no input but
        // still runs the deadlines.
        if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
            std::fprintf(stderr, "upnpd-sim: poll: %s\n", mirqtools::errno_text(errno).c_str());
            return;
        }
        if (fds[0].revents) return;
        // read_datagram is called the full 64 times even when the queue runs dry, which needs a
        // non-blocking descriptor.
        if (fds[1].revents & POLLIN)
            for (int i = 0; i < kDatagramsPerPass; ++i) read_datagram();
        if (fds[2].revents & POLLIN) accept_client();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            short rev = fds[3 + i].revents;
            if (rev & POLLOUT)
                write_client(ids[i]);
            else if (rev & (POLLIN | POLLHUP | POLLERR))
                read_client(ids[i]);
        }
        // Deadlines come after the datagrams, so an answer read in the very pass in which its wait
        // runs out still counts as an answer. Both steps may leave completions, hence delivery
        // follows them.
        sim_.expire(SteadyClock::now());
        deliver_completions();
        close_idle_clients();
    }
}

void Server::read_datagram() {
    char buf[wire::kMaxDatagram + 1];
    sockaddr_un from{};
    socklen_t len = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length even when that exceeds the buffer.
    // The view is therefore cut to what was stored, while receive() also gets the full length and
    // can tell that text was lost.
    ssize_t n = recvfrom(daemon_fd_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return;
    auto length = static_cast<std::size_t>(n);
    std::string_view bytes(buf, std::min(length, sizeof buf));
    auto reply = sim_.receive(bytes, length, mirqtools::sender_path(from, len));
    if (!reply) return;
    sockaddr_un to;
    std::string datagram = wire::frame(reply->text);
    // With MSG_DONTWAIT an application that does not empty its socket loses this reply instead of
    // stopping the loop for everybody.
    if (!mirqtools::make_address(reply->to, to) || sendto(daemon_fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                                          reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        std::fprintf(stderr, "upnpd-sim: reply to %s not delivered: %s\n", reply->to.c_str(),
                     mirqtools::errno_text(errno).c_str());
}

// At the limit the longest idle client makes room: clients that connect
// and say nothing cannot lock upnpctl out.
void Server::accept_client() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients) {
        // Nobody is idle when all 64 clients wait for an application; the newcomer is then
        // refused, since closing one of them would lose its answer.
        auto idle = longest_idle();
        if (!idle) {
            close(fd);
            return;
        }
        close_client(*idle);
    }
    // Numbers start at 1 and only go up, so a late completion cannot reach a newer client, and 0
    // is free to mean that nobody waits.
    Client &c = clients_[next_client_++];
    c.fd = fd;
    c.active = SteadyClock::now();
}

std::optional<std::uint64_t> Server::longest_idle() const {
    std::optional<std::uint64_t> found;
    for (const auto &[id, c] : clients_)
        if (!c.waiting && (!found || c.active < clients_.at(*found).active)) found = id;
    return found;
}

void Server::close_idle_clients() {
    const auto now = SteadyClock::now();
    // The longest idle client comes first, so one that is still within its 5 seconds ends the
    // search for all the others.
    while (auto id = longest_idle()) {
        if (now - clients_.at(*id).active < kClientIdle) return;
        close_client(*id);
    }
}

std::optional<SteadyClock::time_point> Server::next_idle_deadline() const {
    auto id = longest_idle();
    if (!id) return std::nullopt;
    return clients_.at(*id).active + kClientIdle;
}

void Server::close_client(std::uint64_t id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    // An answer that comes later finds nobody; the simulator still logs it.
    if (it->second.waiting) sim_.drop_waiter(id);
    close(it->second.fd);
    clients_.erase(it);
}

void Server::read_client(std::uint64_t id) {
    Client &c = clients_.at(id);
    char buf[65536];
    ssize_t n = read(c.fd, buf, sizeof buf);
    // End of input closes the client even while it waits, so a client must keep its sending side
    // open until its answer has come.
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close_client(id);
        return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    c.active = SteadyClock::now();
    // Commands queued behind one that waits are bounded as well.
    if (c.in.size() > 2 * mirqtools::kMaxCommandLine) {
        close_client(id);
        return;
    }
    process_lines(id);
}

// One command at a time per client, and only once its last answer is
// written: the rest waits in `in`, so a client that never reads holds
// only one answer here.
void Server::process_lines(std::uint64_t id) {
    Client &c = clients_.at(id);
    // Each handled line either fills `out` or sets `waiting`, and both end the loop; write_client
    // calls this again once the answer is out.
    while (!c.waiting && c.out.empty() && !c.closing) {
        std::size_t nl = c.in.find('\n');
        if (nl == std::string::npos) {
            // Without a newline the end of this command is unknown, and nothing after it could be
            // told from its rest, so the client is closed once it has the answer.
            if (c.in.size() > mirqtools::kMaxCommandLine) {
                c.closing = true;
                answer(id, failure(errors::kTooLong,
                                   "command longer than " + std::to_string(mirqtools::kMaxCommandLine) + " bytes"));
            }
            return;
        }
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        handle_command(id, line);
    }
}

void Server::write_client(std::uint64_t id) {
    Client &c = clients_.at(id);
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) close_client(id);
        return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
    c.active = SteadyClock::now();
    if (!c.out.empty()) return;
    // Lines already moved into `in` raise no further POLLIN, so they must be taken up here.
    if (c.closing)
        close_client(id);
    else
        process_lines(id);
}

void Server::answer(std::uint64_t id, const Value &v) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    it->second.out += mirqtools::json::dump(v) + "\n";
}

void Server::handle_command(std::uint64_t id, const std::string &line) {
    auto request = mirqtools::json::parse(line);
    if (!request || !request->is_object()) {
        answer(id, failure(errors::kBadRequest, "not a JSON object"));
        return;
    }
    const std::string command = request->str("command");
    if (command == "list") {
        Value devices = Value::array();
        for (const auto &[key, d] : sim_.devices()) devices.push(Simulator::to_json(d));
        Value v = Value::object();
        v.set("ok", true).set("devices", std::move(devices));
        answer(id, v);
    } else if (command == "events") {
        std::int64_t since = request->integer("since").value_or(0);
        Value events = Value::array();
        // `since` is inclusive: 5 gives event 5 and the later ones, as far as the simulator still
        // holds them.
        for (const Event &e : sim_.events())
            if (static_cast<std::int64_t>(e.seq) >= since) events.push(Simulator::to_json(e));
        Value v = Value::object();
        v.set("ok", true).set("events", std::move(events)).set("next", sim_.next_event_seq());
        answer(id, v);
    } else if (command == "getvar" || command == "action" || command == "info" || command == "auth" ||
               command == "down") {
        Value v = send_own(id, *request);
        if (!v.is_null()) answer(id, v);
    } else {
        answer(id, failure(errors::kBadRequest, "unknown command " + wire::show(command, 40)));
    }
}

// Commands that concern one device. Null: a message went out and the answer
// follows when the application has answered (deliver_completions).
Value Server::send_own(std::uint64_t id, const Value &request) {
    const std::string command = request.str("command");
    const std::string device_id = request.str("device"), app = request.str("app");
    auto found = sim_.find(device_id, app);
    if (found.empty())
        return failure(errors::kUnknownDevice,
                       "no device " + wire::show(device_id, 60) + (app.empty() ? "" : " of " + wire::show(app, 60)));
    if (found.size() > 1)
        return failure(errors::kAmbiguousDevice, std::to_string(found.size()) + " applications have a device " +
                                                     wire::show(device_id, 60) + "; name the application");
    // A copy, not a reference: for "down", commit() erases the device while it still needs the
    // key.
    const DeviceKey key = found.front()->key;

    if (command == "getvar") {
        const mirqtools::Variable *var = found.front()->variables.find(request.str("service"), request.str("variable"));
        if (!var) return failure(errors::kUnknownVariable, "no variable " + wire::show(request.str("variable"), 60));
        Value v = Value::object();
        v.set("ok", true)
            .set("service", var->service)
            .set("variable", var->name)
            .set("value", var->value)
            .set("changes", var->changes);
        return v;
    }

    std::int64_t wait_ms = request.integer("timeout_ms").value_or(kDefaultWaitMs);
    if (wait_ms < 1 || wait_ms > kMaxWaitMs)
        return failure(errors::kBadRequest, "timeout_ms must lie between 1 and " + std::to_string(kMaxWaitMs));
    Simulator::Prepared p;
    PendingKind kind = PendingKind::Info;
    if (command == "action") {
        std::vector<std::pair<std::string, std::string>> args;
        for (const Value &a : request.find("args") ? request.find("args")->items() : Value::Array{}) {
            if (!a.is_object() || !a.find("name") || !a.find("value"))
                return failure(errors::kBadRequest, "each argument needs a name and a value");
            args.emplace_back(a.str("name"), a.str("value"));
        }
        kind = PendingKind::Action;
        p = sim_.prepare_action(key, request.str("service"), request.str("action"), args);
    } else if (command == "info") {
        p = sim_.prepare_info(key, request.str("text"));
    } else if (command == "auth") {
        p = sim_.prepare_auth(key, request.str("user"), request.str("password"));
    } else {
        kind = PendingKind::Down;
        p = sim_.prepare_down(key);
    }
    if (!p.error.empty()) return failure(p.error.c_str(), p.message);

    sockaddr_un to;
    std::string datagram = wire::frame(p.out.text);
    if (!mirqtools::make_address(p.out.to, to) || sendto(daemon_fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                                         reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        std::string reason = errno == EAGAIN ? "its queue is full" : mirqtools::errno_text(errno);
        sim_.unreachable(key, command, reason);
        return failure(errors::kUnreachable, "the application's socket " + p.out.to + ": " + reason);
    }
    // Only a message that was really sent is committed; a failed sendto leaves the device and the
    // pending list as they were. The answer cannot overtake this step, since the same thread reads
    // the datagrams later.
    sim_.commit(p, kind, key, id, SteadyClock::now() + std::chrono::milliseconds(wait_ms));
    clients_.at(id).waiting = true;
    return {};
}

void Server::deliver_completions() {
    for (const Completion &c : sim_.take_completions()) {
        auto it = clients_.find(c.waiter);
        if (c.waiter == 0 || it == clients_.end()) continue;
        it->second.waiting = false;
        it->second.active = SteadyClock::now();
        if (!c.answered) {
            answer(c.waiter, failure(errors::kTimeout, "the application did not answer in time"));
        } else if (!c.well_formed) {
            answer(c.waiter, failure(errors::kBadAnswer, "the application's answer carries no numeric code"));
        } else {
            Value events = Value::array();
            // The client gets what its device did since the message went out: if the action is
            // event 10, a variable set meanwhile 11 and the result 12, it gets all three.
            for (const Event &e : sim_.events())
                if (e.seq >= c.first_event && e.key == c.device) events.push(Simulator::to_json(e));
            Value v = Value::object();
            v.set("ok", true).set("code", c.code).set("events", std::move(events));
            answer(c.waiter, v);
        }
    }
}

}  // namespace upnpd_sim
