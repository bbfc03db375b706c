#include "server.h"

#include "mirqutil.h"
#include "request_rules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <strings.h>

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

namespace mirqwebsrv {
namespace {

constexpr const char *kRealm = "upnpapi";
// Short-lived nonces bound how long a captured one is worth anything; a
// client with a stale one is asked to fetch a new one.
constexpr unsigned kNonceTimeoutS = 60;
// Nonces in use at a time that the replay ledger follows.
constexpr size_t kNonceCapacity = 4096;
constexpr unsigned kDefaultConnectionTimeoutS = 30;
// With poll and epoll only the process's descriptor limit bounds this.
constexpr unsigned kDefaultConnectionLimit = 1000;
// One address cannot take every connection: a browser opens about six.
constexpr unsigned kConnectionsPerAddress = 16;
// The request headers must be in this long after the connection opened or
// its previous request ended, however slowly they trickle in.
constexpr unsigned kHeaderDeadlineS = 10;
// How soon a connection whose client's end the daemon has not yet read is
// woken again.
constexpr auto kHangUpRecheck = std::chrono::milliseconds(10);
// Room per connection for the request line and headers: a request that does
// not fit is answered with an error by the library, not read on.
constexpr size_t kConnectionMemory = 32 * 1024;

// Near the connection limit a new connection closes the one that has waited
// longest for its headers, so idle and slow clients cannot keep others out.
unsigned eviction_threshold(unsigned limit) {
    unsigned reserve = limit / 8 ? limit / 8 : 1;
    return limit > reserve ? limit - reserve : 1;
}

ConnectionWatch::Clock::time_point now() { return ConnectionWatch::Clock::now(); }

bool fill_random(void *buffer, size_t size) {
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void scrub(std::string &secret) {
    volatile char *p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

MHD_Response *make_response(std::string_view body) {
    if (body.empty()) return MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
    return MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
}

MHD_Result reply(MHD_Connection *connection, unsigned status, std::string_view body, const char *type,
                 const char *allow = nullptr) {
    MHD_Response *response = make_response(body);
    if (!response) return MHD_NO;
    if (type) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result reply_error(MHD_Connection *connection, unsigned status, const char *allow = nullptr) {
    const char *text = "Error\n";
    switch (status) {
    case MHD_HTTP_NOT_FOUND: text = "Not Found\n"; break;
    case MHD_HTTP_METHOD_NOT_ALLOWED: text = "Method Not Allowed\n"; break;
    case MHD_HTTP_CONTENT_TOO_LARGE: text = "Payload Too Large\n"; break;
    }
    return reply(connection, status, text, "text/plain", allow);
}

// A request the server cannot read one way only: the connection ends after
// the answer, since where its next request would start is unclear.
MHD_Result reply_bad_request(MHD_Connection *connection) {
    MHD_Response *response = make_response("Bad Request\n");
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_BAD_REQUEST, response);
    MHD_destroy_response(response);
    return queued;
}

bool method_is(const char *method, const char *name) { return method && std::strcmp(method, name) == 0; }

struct HeaderCounts {
    unsigned host = 0;
    unsigned content_length = 0;
};

MHD_Result count_header(void *cls, MHD_ValueKind, const char *key, const char *) {
    auto *counts = static_cast<HeaderCounts *>(cls);
    if (key && strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) ++counts->host;
    if (key && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++counts->content_length;
    return MHD_YES;
}

// One Host (required by HTTP/1.1) and at most one Content-Length: with two,
// the server and a proxy in front of it could each take another body.
bool headers_well_formed(MHD_Connection *connection, const char *version) {
    HeaderCounts counts;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &count_header, &counts);
    if (counts.content_length > 1 || counts.host > 1) return false;
    return counts.host == 1 || !version || std::strcmp(version, MHD_HTTP_VERSION_1_1) != 0;
}

std::optional<std::string_view> authorization_header(MHD_Connection *connection) {
    const char *value = nullptr;
    size_t size = 0;
    if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION,
                                      std::strlen(MHD_HTTP_HEADER_AUTHORIZATION), &value, &size) != MHD_YES ||
        !value)
        return std::nullopt;
    return std::string_view(value, size);
}

// Whether a body follows the headers. Without one nothing can be refused
// by not reading it.
bool declares_body(MHD_Connection *connection) {
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)) return true;
    const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return length && std::strcmp(length, "0") != 0;
}

// A declared body length above the upload limit; unparsable values are left
// to the library's own checks.
bool declares_too_much(MHD_Connection *connection) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!value || !*value) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long length = std::strtoull(value, &end, 10);
    if (*end != '\0' || value[0] == '-') return false;
    return errno == ERANGE || length > WEBSRV_MAX_UPLOAD;
}

}  // namespace

// What one request carries between calls of the access handler.
struct Server::Request {
    bool decided = false;  // first_call has run
    bool uploading = false;
    bool too_big = false;
    std::string key;
    std::string body;
};

std::unique_ptr<Server::Resource> Server::Resource::make(std::string data, const char *type, uint32_t flags) {
    auto resource = std::make_unique<Resource>();
    resource->data = std::move(data);
    resource->flags = flags;
    resource->response = make_response(resource->data);
    if (!resource->response ||
        MHD_add_response_header(resource->response, MHD_HTTP_HEADER_CONTENT_TYPE, type) != MHD_YES)
        return nullptr;
    return resource;
}

Server::Resource::~Resource() {
    if (response) MHD_destroy_response(response);
}

Server *Server::create(const websrv_config &config, websrv_stop_cb on_stop) {
    if (config.listen_missing || !config.listen) return nullptr;
    auto *server = new (std::nothrow) Server;
    if (!server) return nullptr;
    bool started = false;
    try {
        started = server->start(config);
    } catch (...) {
        started = false;
    }
    if (!started) {
        delete server;
        return nullptr;
    }
    server->on_stop_ = on_stop;
    return server;
}

Server *Server::from_handle(websrv *handle) {
    if (!handle || !handle->impl) return nullptr;
    auto *server = static_cast<Server *>(handle->impl);
    if (server->magic_ != kMagic || &server->handle_ != handle) return nullptr;
    if (!pthread_equal(server->owner_, pthread_self())) return nullptr;
    return server;
}

bool Server::start(const websrv_config &config) {
    auto listen = parse_listen(config.listen);
    if (!listen) return false;
    for (const stringlist *e = config.index_names; e; e = e->next)
        if (e->text && *e->text) index_names_.emplace_back(e->text);
    connection_timeout_s_ = config.connection_timeout_s ? config.connection_timeout_s : kDefaultConnectionTimeoutS;
    connection_limit_ = config.connection_limit ? config.connection_limit : kDefaultConnectionLimit;
    unsigned header_deadline_s = connection_timeout_s_ < kHeaderDeadlineS ? connection_timeout_s_ : kHeaderDeadlineS;
    watch_ = std::make_unique<ConnectionWatch>(std::chrono::seconds(header_deadline_s));
    nonces_ = std::make_unique<NonceLedger>(std::chrono::seconds(kNonceTimeoutS), kNonceCapacity);

    unsigned char opaque[8];
    if (!fill_random(nonce_seed_.data(), nonce_seed_.size()) || !fill_random(opaque, sizeof opaque)) return false;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : opaque) {
        opaque_.push_back(hex[b >> 4]);
        opaque_.push_back(hex[b & 15]);
    }

    // Epoll without an internal thread: the daemon is driven from our loop
    // and has no descriptor limit of select(). No error log: nothing is
    // printed.
    unsigned flags = MHD_USE_EPOLL;
    if (listen->ipv6) flags |= MHD_USE_IPv6;
    MHD_AccessHandlerCallback handler = &Server::access;
    MHD_RequestCompletedCallback done = &Server::completed;
    MHD_NotifyConnectionCallback notify = &Server::connection_event;
    size_t (*unescape)(void *, MHD_Connection *, char *) = &Server::unescape;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, handler, this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&listen->addr),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(connection_timeout_s_), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(connection_limit_), MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, done, this,
        MHD_OPTION_NOTIFY_CONNECTION, notify, this, MHD_OPTION_UNESCAPE_CALLBACK, unescape, this,
        MHD_OPTION_DIGEST_AUTH_RANDOM, nonce_seed_.size(), reinterpret_cast<const char *>(nonce_seed_.data()),
        MHD_OPTION_NONCE_NC_SIZE, 64u, MHD_OPTION_END);
    if (!daemon_) return false;
    const MHD_DaemonInfo *epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (!epoll || epoll->epoll_fd < 0) return false;
    epoll_fd_ = epoll->epoll_fd;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    if (!info || info->port == 0) return false;

    static const csock_poller_ops ops = {&Server::fill, &Server::run, &Server::release};
    poller_ = csock_poller_add(&ops, this);
    if (!poller_) return false;

    owner_ = pthread_self();
    handle_.http_port = info->port;
    handle_.https_port = 0;
    handle_.impl = this;
    return true;
}

Server::~Server() {
    if (poller_) csock_poller_remove(poller_);
    if (daemon_) MHD_stop_daemon(daemon_);
    scrub(auth_.password);
    magic_ = 0;
}

void Server::finish() {
    if (poller_) csock_poller_remove(poller_);
    poller_ = 0;
    websrv_stop_cb on_stop = on_stop_;
    if (on_stop) on_stop();
    delete this;
}

int Server::stop() {
    if (stopping_) return -1;
    // Closes the listening socket and every connection now; the callback
    // follows in the next pass of the loop.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    stopping_ = true;
    return 0;
}

int Server::set_auth(int scope, const char *user, const char *password, int digest) {
    Auth next;
    if (user && *user) {
        next.on = true;
        next.all = (scope & WEBSRV_AUTH_ALL) != 0;
        next.digest = digest != 0;
        next.user = user;
        next.password = password ? password : "";
    }
    scrub(auth_.password);
    auth_ = std::move(next);
    return 0;
}

int Server::publish(const char *url, const void *data, uint32_t size, uint32_t flags) {
    auto key = publish_key(url);
    if (!key) return -1;
    if (size == 0) {
        resources_.erase(*key);
        return 0;
    }
    if (!data) return -1;
    auto resource = Resource::make(std::string(static_cast<const char *>(data), size), content_type_for(*key), flags);
    if (!resource) return -1;
    resources_.insert_or_assign(std::move(*key), std::move(resource));
    return 0;
}

int Server::read(const char *url, void *buffer, uint32_t *length, uint32_t size) const {
    auto key = publish_key(url);
    if (!key) return -1;
    auto it = resources_.find(*key);
    if (it == resources_.end()) return -1;
    const std::string &data = it->second->data;
    if (size > 0 && !buffer) return -1;
    size_t n = data.size() < size ? data.size() : size;
    if (n) std::memcpy(buffer, data.data(), n);
    if (length) *length = static_cast<uint32_t>(data.size());
    return 0;
}

void Server::fill(void *ctx, csock_pollset *set, long *timeout_us) {
    auto *self = static_cast<Server *>(ctx);
    if (self->stopping_) {
        *timeout_us = 0;  // the stop callback is due in this very pass
        return;
    }
    // Every socket of the daemon is behind its epoll descriptor. Should the
    // set have no room, the pass still ends in time and run() serves it.
    csock_pollset_add(set, self->epoll_fd_, POLLIN);
    self->watched_.clear();
    for (const auto &connection : self->watch_->to_watch(now())) {
        int slot = csock_pollset_add(set, connection.fd, POLLRDHUP);
        if (slot >= 0) self->watched_.push_back({slot, connection});
    }
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(self->daemon_, &ms) == MHD_YES && ms < static_cast<MHD_UNSIGNED_LONG_LONG>(*timeout_us) / 1000)
        *timeout_us = static_cast<long>(ms * 1000);
    if (auto left = self->watch_->next_deadline(now())) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(*left).count() + 1;
        if (us < *timeout_us) *timeout_us = static_cast<long>(us);
    }
}

void Server::run(void *ctx, const csock_pollset *set) {
    auto *self = static_cast<Server *>(ctx);
    if (self->stopping_) {
        self->finish();
        return;
    }
    // Also when nothing is ready: the daemon closes idle connections here.
    MHD_run(self->daemon_);
    self->notice_hang_ups(set);
    self->cut_overdue();
}

// After the daemon ran, for the connections it still has: shutting down
// the reading side wakes its epoll again, so it reads the end it missed and
// closes the connection as a select() loop would have; what it still has to
// send goes out. While it does not read (it may be answering) the end stays
// unread: the connection is looked at again a little later, not in every
// pass.
void Server::notice_hang_ups(const csock_pollset *set) {
    for (const Watched &w : watched_) {
        if (!(csock_pollset_revents(set, w.slot) & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        if (!watch_->open(w.connection)) continue;  // closed, its socket maybe reused already
        shutdown(w.connection.fd, SHUT_RD);
        watch_->look_later(w.connection.key, now() + kHangUpRecheck);
    }
    watched_.clear();
}

// Shutting the socket down makes the daemon see the end of the connection
// and close it in its next run, as if the client had gone.
void Server::cut_overdue() {
    for (int fd : watch_->overdue(now())) shutdown(fd, SHUT_RDWR);
}

void Server::connection_event(void *cls, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code) {
    auto *self = static_cast<Server *>(cls);
    try {
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->watch_->closed(connection);
            return;
        }
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        self->watch_->opened(connection, info->connect_fd, now());
        if (self->watch_->size() < eviction_threshold(self->connection_limit_)) return;
        if (auto victim = self->watch_->longest_waiting(connection)) shutdown(*victim, SHUT_RDWR);
    } catch (...) {
        // Out of memory: the connection goes unwatched; the idle timeout
        // still ends it.
    }
}

size_t Server::unescape(void *, MHD_Connection *, char *text) { return unescape_request_path(text); }

void Server::release(void *ctx) {
    // The thread's loop goes away under a running server: stop it so nothing
    // is left behind, and report that as a stop.
    auto *self = static_cast<Server *>(ctx);
    self->poller_ = 0;
    if (self->daemon_) MHD_stop_daemon(self->daemon_);
    self->daemon_ = nullptr;
    self->finish();
}

MHD_Result Server::access(void *cls, MHD_Connection *connection, const char *url, const char *method,
                          const char *version, const char *upload_data, size_t *upload_data_size, void **con_cls) {
    auto *self = static_cast<Server *>(cls);
    try {
        auto *request = static_cast<Request *>(*con_cls);
        if (!request) {
            request = new Request;
            *con_cls = request;
            self->watch_->request_started(connection);
            if (!headers_well_formed(connection, version)) {
                request->decided = true;
                return reply_bad_request(connection);
            }
            // A reply queued while only the headers are in ends the
            // connection after it. Without a body there is nothing to
            // refuse unread, so answer at the next call and keep the
            // connection for the client's next request.
            if (!declares_body(connection)) return MHD_YES;
            request->decided = true;
            return self->first_call(connection, url, method, request);
        }
        if (!request->decided) {
            request->decided = true;
            MHD_Result result = self->first_call(connection, url, method, request);
            if (result != MHD_YES || !request->uploading) return result;
            size_t none = 0;  // an empty upload: complete it now
            return self->upload(connection, request, nullptr, &none);
        }
        if (request->uploading) return self->upload(connection, request, upload_data, upload_data_size);
        // A reply was queued already; anything the client still sends is dropped.
        *upload_data_size = 0;
        return MHD_YES;
    } catch (...) {
        return MHD_NO;  // closes the connection
    }
}

void Server::completed(void *cls, MHD_Connection *connection, void **con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Request *>(*con_cls);
    *con_cls = nullptr;
    static_cast<Server *>(cls)->watch_->request_done(connection, now());
}

const Server::Resource *Server::resolve(const std::string &path, std::string *key) const {
    if (path.back() != '/') {
        auto it = resources_.find(path);
        if (it == resources_.end()) return nullptr;
        *key = path;
        return it->second.get();
    }
    for (const auto &name : index_names_) {
        auto it = resources_.find(path + name);
        if (it != resources_.end()) {
            *key = it->first;
            return it->second.get();
        }
    }
    return nullptr;
}

// Decides on the headers alone, before any body is read: a refused upload
// is never received.
MHD_Result Server::first_call(MHD_Connection *connection, const char *url, const char *method, Request *request) {
    std::string path(url ? url : "");
    if (!request_path_ok(path)) return reply_bad_request(connection);

    bool stale = false;
    // With every URL protected, unknown paths answer 401 as well, so that a
    // client without credentials learns nothing about what is published.
    if (auth_.on && auth_.all && !authorised(connection, method, &stale)) return deny(connection, stale);

    std::string key;
    const Resource *resource = resolve(path, &key);
    if (!resource) return reply_error(connection, MHD_HTTP_NOT_FOUND);
    if (auth_.on && !auth_.all && (resource->flags & WEBSRV_URL_AUTH) && !authorised(connection, method, &stale))
        return deny(connection, stale);

    bool writable = (resource->flags & WEBSRV_URL_WRITABLE) != 0;
    if (method_is(method, MHD_HTTP_METHOD_GET) || method_is(method, MHD_HTTP_METHOD_HEAD))
        return MHD_queue_response(connection, MHD_HTTP_OK, resource->response);
    if (writable && (method_is(method, MHD_HTTP_METHOD_PUT) || method_is(method, MHD_HTTP_METHOD_POST))) {
        if (declares_too_much(connection)) return reply_error(connection, MHD_HTTP_CONTENT_TOO_LARGE);
        request->uploading = true;
        request->key = key;
        return MHD_YES;
    }
    return reply_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, writable ? "GET, HEAD, PUT, POST" : "GET, HEAD");
}

MHD_Result Server::upload(MHD_Connection *connection, Request *request, const char *data, size_t *size) {
    if (*size > 0) {
        // A body without a declared length may still grow too big: drop it
        // and keep reading so that the 413 can be sent at its end.
        if (!request->too_big) {
            if (request->body.size() + *size > WEBSRV_MAX_UPLOAD) {
                request->too_big = true;
                std::string().swap(request->body);
            } else {
                request->body.append(data, *size);
            }
        }
        *size = 0;
        return MHD_YES;
    }
    request->uploading = false;
    if (request->too_big) return reply_error(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    // The application may have withdrawn or republished the URL meanwhile.
    auto it = resources_.find(request->key);
    if (it == resources_.end() || !(it->second->flags & WEBSRV_URL_WRITABLE))
        return reply_error(connection, MHD_HTTP_NOT_FOUND);
    auto fresh = Resource::make(std::move(request->body), content_type_for(it->first), it->second->flags);
    if (!fresh) return MHD_NO;
    it->second = std::move(fresh);
    return reply(connection, MHD_HTTP_NO_CONTENT, "", nullptr);
}

bool Server::authorised(MHD_Connection *connection, const char *method, bool *stale) {
    return auth_.digest ? digest_authorised(connection, method, stale) : basic_authorised(connection);
}

bool Server::digest_authorised(MHD_Connection *connection, const char *method, bool *stale) {
    auto header = authorization_header(connection);
    if (!header || header->find('\0') != std::string_view::npos) return false;
    auto fields = parse_digest_fields(*header);
    if (!fields) return false;
    bool writes = method_is(method, MHD_HTTP_METHOD_PUT) || method_is(method, MHD_HTTP_METHOD_POST);
    if (!nonces_->admissible(*fields, writes)) {
        *stale = true;  // a replay, or a forgery of one: either way worth nothing
        return false;
    }
    char *user = MHD_digest_auth_get_username(connection);
    if (!user) return false;
    MHD_free(user);
    int result = MHD_digest_auth_check2(connection, kRealm, auth_.user.c_str(), auth_.password.c_str(), kNonceTimeoutS,
                                        MHD_DIGEST_ALG_MD5);
    if (result == MHD_INVALID_NONCE) *stale = true;
    if (result != MHD_YES) return false;
    // Only now, with the digest proven, may the request count against its
    // nonce: a forged one must not use up a client's counts.
    if (nonces_->admit(*fields, writes, now())) return true;
    *stale = true;
    return false;
}

bool Server::basic_authorised(MHD_Connection *connection) {
    auto header = authorization_header(connection);
    auto credentials = header ? parse_basic(*header) : std::nullopt;
    if (!credentials) return false;
    // Both compared, always, so the time does not tell which one was wrong.
    bool user_ok = equal_constant_time(credentials->user, auth_.user);
    bool password_ok = equal_constant_time(credentials->password, auth_.password);
    scrub(credentials->password);
    return user_ok && password_ok;
}

MHD_Result Server::deny(MHD_Connection *connection, bool stale) {
    MHD_Response *response = make_response("Unauthorized\n");
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    MHD_Result queued = auth_.digest ? MHD_queue_auth_fail_response2(connection, kRealm, opaque_.c_str(), response,
                                                                     stale ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5)
                                     : MHD_queue_basic_auth_fail_response(connection, kRealm, response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace mirqwebsrv
