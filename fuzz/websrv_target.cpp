// The web server's request handling through a real loopback socket: the
// input is what one HTTP client sends. The server runs on its own thread as
// the library runs it (websrv calls and csock_select passes on that thread
// only), with content published plain, behind credentials and writable.
//
// A client that half-closes must get its connection closed within a bound;
// every so often a well-formed request checks that the server still serves.
// Byte 0 of the input 0x00: the client closes at once without reading.
#include "mirqcsock.h"
#include "mirqutil.h"
#include "mirqwebsrv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCloseBoundMs = 10000;  // the server's idle time-out is 2 s
constexpr unsigned kLivenessEvery = 128;
const std::string kDescription = "<?xml version=\"1.0\"?>\n<root>fuzz</root>\n";

std::atomic<uint16_t> server_port{0};
std::atomic<bool> server_failed{false};

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "websrv target: %s\n", what);
    std::abort();
}

char *copy(const char *text) { return slab_dstrdup(text, "websrv_target.cpp", __LINE__); }

websrv_config *new_config() {
    auto *config = static_cast<websrv_config *>(slab_dcalloc(1, sizeof(websrv_config), "websrv_target.cpp", __LINE__));
    config->instance_name = copy("0");
    config->connection_timeout_s = 2;
    config->connection_limit = 64;
    config->listen = copy("127.0.0.1:0");
    for (const char *index : {"index.var", "index.htm", "index.html"})
        stringlist_append_string(&config->index_names, index);
    return config;
}

websrv_config *current_config = nullptr;

int on_stop() {
    if (websrv_config *config = current_config) {
        for (char *text : {config->instance_name, config->listen}) slab_cbcontext_free(text, "", 0);
        stringlist_free(&config->index_names);
        slab_cbcontext_free(config, "", 0);
        current_config = nullptr;
    }
    return 1;
}

void *serve(void *) {
    current_config = new_config();
    websrv *server = websrv_init(current_config, 0, on_stop);
    if (!server) {
        server_failed.store(true);
        return nullptr;
    }
    const std::string secret = "top secret";
    const std::string index = "<html>index</html>";
    set_websrv_url(server, "/desc.xml", kDescription.data(), static_cast<uint32_t>(kDescription.size()), 0);
    set_websrv_url(server, "/secret.xml", secret.data(), static_cast<uint32_t>(secret.size()), WEBSRV_URL_AUTH);
    set_websrv_url(server, "/upload.bin", "x", 1, WEBSRV_URL_WRITABLE);
    set_websrv_url(server, "/dir/index.html", index.data(), static_cast<uint32_t>(index.size()), 0);
    websrv_set_auth_param(server, WEBSRV_AUTH_FLAGGED, "user", "pass", 0);
    const csock_timeout pass{0, 10000};
    csock_set_select_timeout(&pass);
    server_port.store(server->http_port);
    for (;;) csock_select();
}

// A server that stops listening is a finding; a connect that fails for a
// moment (the client's ports all in TIME_WAIT) is retried. source: the
// client's loopback address in network order, 0 for any.
int connect_loopback(in_addr_t source = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port.load());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("no socket");
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = source;
        if (source && bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) fail("cannot bind the source");
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
        error = errno;
        close(fd);
        usleep(20000);
    }
    std::fprintf(stderr, "websrv target: connect: %s\n", std::strerror(error));
    fail("the server no longer accepts connections");
}

void send_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may give up on a bad request early
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads until the server closes; fails when it keeps a half-closed client.
std::string read_until_closed(int fd) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseBoundMs);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) fail("the server kept a half-closed connection open");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// From another address than the inputs': a burst of inputs may hold all the
// connections one address is allowed, and must not keep others out.
void check_still_serving() {
    const std::string request = "GET /desc.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int fd = connect_loopback(htonl(INADDR_LOOPBACK + 1));
    send_all(fd, reinterpret_cast<const uint8_t *>(request.data()), request.size());
    shutdown(fd, SHUT_WR);
    const std::string reply = read_until_closed(fd);
    close(fd);
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.find(kDescription) == std::string::npos)
        fail("the server no longer serves a well-formed request");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, serve, nullptr) != 0) fail("no server thread");
    pthread_detach(thread);
    while (server_port.load() == 0) {
        if (server_failed.load()) fail("the server did not start");
        usleep(1000);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static unsigned inputs = 0;
    int fd = connect_loopback();
    send_all(fd, data, size);
    if (size > 0 && data[0] == 0x00) {
        close(fd);  // an abrupt client, possibly with unread data: a reset
    } else {
        shutdown(fd, SHUT_WR);
        read_until_closed(fd);
        close(fd);
    }
    if (++inputs % kLivenessEvery == 0) check_still_serving();
    return 0;
}
