/*
 * Performs one exchange over a Unix stream socket: connect, send the request as a line of JSON,
 * then collect bytes until a newline ends the answer. The deadline is taken before the connect, so
 * time spent connecting and sending shortens the wait for the answer. Each failure sets error and
 * why before nullopt is returned; NoSimulator means that no connection came about, except for a
 * connect that timed out, which counts as Broken.
 */
#include "command_client.h"

#include "command_channel.h"
#include "errno_text.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace upnpctl {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    // Negative when socket() failed; then there is nothing to close.
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::optional<mirqtools::json::Value> call(const std::string &socket_path, const mirqtools::json::Value &request,
                                           int wait_ms, CallError &error, std::string &why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte of the zeroed sun_path as the terminating NUL.
    if (socket_path.size() >= sizeof addr.sun_path) {
        error = CallError::NoSimulator;
        why = "command socket path too long: " + socket_path;
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    Descriptor sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // A Unix stream connect waits for room in a full backlog as long as the
    // send time-out allows: the wait covers the connect too.
    timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
    if (sock.fd >= 0) setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (sock.fd < 0 || connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EAGAIN || errno == EINPROGRESS) {
            error = CallError::Broken;
            why = "the simulator at " + socket_path + " did not take the connection within " + std::to_string(wait_ms) +
                  " ms";
            return std::nullopt;
        }
        error = CallError::NoSimulator;
        why = "no simulator at " + socket_path + " (" + mirqtools::errno_text(errno) + "); start upnpd-sim first";
        return std::nullopt;
    }
    std::string line = mirqtools::json::dump(request) + "\n";
    for (std::size_t done = 0; done < line.size();) {
        // send() may take only part of the line, so done advances by what was taken. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // program.
        ssize_t n = send(sock.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = CallError::Broken;
            why = std::string("the simulator closed the connection: ") + mirqtools::errno_text(errno);
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    std::string in;
    for (;;) {
        std::size_t nl = in.find('\n');
        if (nl != std::string::npos) {
            // Bytes after the first newline are ignored. A parse failure or a value other than an
            // object leaves the loop for the error at the end.
            auto answer = mirqtools::json::parse(std::string_view(in).substr(0, nl));
            if (answer && answer->is_object()) return answer;
            break;
        }
        // Bounds the memory that an answer without a newline can take.
        if (in.size() > mirqtools::kMaxCommandLine * 64) break;
        // Worked out anew each round, so interrupts and small pieces cannot stretch the wait. With
        // no time left poll() is skipped, since a negative time-out would make it wait forever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{sock.fd, POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            error = CallError::Broken;
            why = "the simulator did not answer within " + std::to_string(wait_ms) + " ms";
            return std::nullopt;
        }
        char buf[65536];
        ssize_t n = read(sock.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = CallError::Broken;
            why = "the simulator closed the connection without an answer";
            return std::nullopt;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
    error = CallError::Broken;
    why = "the simulator's answer is not a JSON object";
    return std::nullopt;
}

}  // namespace upnpctl
