// HTTP clients for tests of the web server: raw loopback sockets, so that
// malformed requests reach the server unchanged, and curl (for Digest),
// found on PATH and waited for by its pid.
#pragma once

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace upnpapi_test {

struct Reply {
    int status = 0;                              // 0: the connection closed without a status line
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class Client {
public:
    // receive_buffer > 0: a small window, so that a large reply stays
    // partly unsent on the server until we read it.
    explicit Client(uint16_t port, int family = AF_INET, int receive_buffer = 0) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int rc;
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        connect_errno_ = rc == 0 ? 0 : errno;
        if (rc != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ >= 0; }
    int connect_errno() const { return connect_errno_; }

    // Sends what it can; a server that gives up early may reset the rest.
    void send_all(const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    // Reads until the server closes; "" also when it reset the connection.
    std::string read_all() {
        std::string out;
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // Reads exactly n bytes; fewer when the server closes or goes silent.
    std::string read_exactly(size_t n) {
        std::string out;
        char buf[8192];
        while (out.size() < n) {
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

    // One reply on a connection that stays open: the head, then as many
    // body bytes as Content-Length says (none for a reply to HEAD).
    std::string read_one_reply(bool head_request = false) {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd_, &c, 1, 0) != 1) return out;
            out += c;
        }
        std::string lower = out;
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t at = lower.find("\r\ncontent-length:");
        if (head_request || at == std::string::npos) return out;
        return out + read_exactly(std::strtoul(out.c_str() + at + 17, nullptr, 10));
    }

    // 0: closed by the server; EAGAIN: still open after the receive time-out.
    int wait_closed(int seconds) {
        timeval tv{seconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n == 0) return 0;
        if (n < 0 && errno == ECONNRESET) return 0;
        return n < 0 ? errno : -1;
    }

private:
    int fd_ = -1;
    int connect_errno_ = 0;
};

inline Reply parse_reply(const std::string &raw) {
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return r;
    size_t sp = raw.find(' ');
    r.status = std::atoi(raw.c_str() + sp + 1);
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        size_t eol = raw.find("\r\n", line);
        std::string h = raw.substr(line, eol - line);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string name = h.substr(0, colon);
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = h.find_first_not_of(' ', colon + 1);
            r.headers[name] = v == std::string::npos ? "" : h.substr(v);
        }
        line = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// A request as a client sends it; PUT and POST always carry a length.
inline std::string http_request(const std::string &method, const std::string &target, const std::string &extra = "",
                                const std::string &body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
    if (!body.empty() || method == "PUT" || method == "POST")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// One request on a connection of its own, read until the server closes.
inline Reply roundtrip(uint16_t port, const std::string &request, int family = AF_INET) {
    Client c(port, family);
    if (!c.connected()) return {};
    c.send_all(request);
    return parse_reply(c.read_all());
}

inline std::string base64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

inline std::string basic(const std::string &user, const std::string &password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

struct CurlResult {
    int status = 0;
    std::string content_type;
    std::string body;
};

// Nothing of curl reaches the console: -s, and its output comes back
// through a pipe. nullopt when curl cannot be run.
inline std::optional<CurlResult> curl(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> argv = {"curl",       "-q", "-s", "-g", "--noproxy", "*",
                                     "--max-time", "10", "-o", "-",  "-w",        "\n%{http_code} %{content_type}"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "curl", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
    size_t nl = text.rfind('\n');
    if (nl == std::string::npos) return std::nullopt;
    CurlResult r;
    std::string tail = text.substr(nl + 1);
    r.status = std::atoi(tail.c_str());
    size_t sp = tail.find(' ');
    r.content_type = sp == std::string::npos ? "" : tail.substr(sp + 1);
    r.body = text.substr(0, nl);
    return r;
}

}  // namespace upnpapi_test
