#include "server.h"

#include "mirqutil.h"
#include "request_rules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <sys/random.h>

namespace mirqwebsrv {
namespace {

constexpr const char *kRealm = "upnpapi";
constexpr unsigned kNonceTimeoutS = 300;
constexpr unsigned kDefaultConnectionTimeoutS = 30;
// Room per connection for the request line and headers: a request that does
// not fit is answered with an error by the library, not read on.
constexpr size_t kConnectionMemory = 32 * 1024;
// Select mode cannot watch more, and the library wants a few for itself.
constexpr unsigned kMaxConnections = FD_SETSIZE - 4;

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
    case MHD_HTTP_BAD_REQUEST: text = "Bad Request\n"; break;
    case MHD_HTTP_NOT_FOUND: text = "Not Found\n"; break;
    case MHD_HTTP_METHOD_NOT_ALLOWED: text = "Method Not Allowed\n"; break;
    case MHD_HTTP_CONTENT_TOO_LARGE: text = "Payload Too Large\n"; break;
    }
    return reply(connection, status, text, "text/plain", allow);
}

bool method_is(const char *method, const char *name) { return method && std::strcmp(method, name) == 0; }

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
    connection_limit_ = config.connection_limit;
    if (connection_limit_ == 0 || connection_limit_ > kMaxConnections) connection_limit_ = kMaxConnections;

    unsigned char opaque[8];
    if (!fill_random(nonce_seed_.data(), nonce_seed_.size()) || !fill_random(opaque, sizeof opaque)) return false;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : opaque) {
        opaque_.push_back(hex[b >> 4]);
        opaque_.push_back(hex[b & 15]);
    }

    // No internal thread and no poll: the daemon is driven from our loop.
    // No error log either: nothing is printed.
    unsigned flags = MHD_NO_FLAG;
    if (listen->ipv6) flags |= MHD_USE_IPv6;
    MHD_AccessHandlerCallback handler = &Server::access;
    MHD_RequestCompletedCallback done = &Server::completed;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, handler, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&listen->addr),
                               MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(connection_timeout_s_),
                               MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(connection_limit_),
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                               MHD_OPTION_NOTIFY_COMPLETED, done, this,
                               MHD_OPTION_DIGEST_AUTH_RANDOM, nonce_seed_.size(),
                               reinterpret_cast<const char *>(nonce_seed_.data()),
                               MHD_OPTION_NONCE_NC_SIZE, 64u,
                               MHD_OPTION_END);
    if (!daemon_) return false;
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

void Server::fill(void *ctx, fd_set *rd, fd_set *wr, fd_set *ex, int *max_fd, long *timeout_us) {
    auto *self = static_cast<Server *>(ctx);
    if (self->stopping_) {
        *timeout_us = 0;  // the stop callback is due in this very pass
        return;
    }
    MHD_socket highest = *max_fd;
    MHD_get_fdset2(self->daemon_, rd, wr, ex, &highest, FD_SETSIZE);
    *max_fd = highest;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(self->daemon_, &ms) == MHD_YES &&
        ms < static_cast<MHD_UNSIGNED_LONG_LONG>(*timeout_us) / 1000)
        *timeout_us = static_cast<long>(ms * 1000);
}

void Server::run(void *ctx, const fd_set *rd, const fd_set *wr, const fd_set *ex) {
    auto *self = static_cast<Server *>(ctx);
    if (self->stopping_) {
        self->finish();
        return;
    }
    // Also when nothing is ready: the daemon closes idle connections here.
    MHD_run_from_select(self->daemon_, rd, wr, ex);
}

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
                          const char *, const char *upload_data, size_t *upload_data_size, void **con_cls) {
    auto *self = static_cast<Server *>(cls);
    try {
        auto *request = static_cast<Request *>(*con_cls);
        if (!request) {
            request = new Request;
            *con_cls = request;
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

void Server::completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Request *>(*con_cls);
    *con_cls = nullptr;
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
    if (!request_path_ok(path)) return reply_error(connection, MHD_HTTP_BAD_REQUEST);

    bool stale = false;
    // With every URL protected, unknown paths answer 401 as well, so that a
    // client without credentials learns nothing about what is published.
    if (auth_.on && auth_.all && !authorised(connection, &stale)) return deny(connection, stale);

    std::string key;
    const Resource *resource = resolve(path, &key);
    if (!resource) return reply_error(connection, MHD_HTTP_NOT_FOUND);
    if (auth_.on && !auth_.all && (resource->flags & WEBSRV_URL_AUTH) && !authorised(connection, &stale))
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

bool Server::authorised(MHD_Connection *connection, bool *stale) {
    if (auth_.digest) {
        char *user = MHD_digest_auth_get_username(connection);
        if (!user) return false;
        MHD_free(user);
        int result = MHD_digest_auth_check2(connection, kRealm, auth_.user.c_str(), auth_.password.c_str(),
                                            kNonceTimeoutS, MHD_DIGEST_ALG_MD5);
        if (result == MHD_INVALID_NONCE) *stale = true;
        return result == MHD_YES;
    }
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    bool ok = false;
    if (user) {
        // Both compared, always, so the time does not tell which one was wrong.
        bool user_ok = equal_constant_time(user, auth_.user);
        bool password_ok = equal_constant_time(password ? password : "", auth_.password);
        ok = user_ok && password_ok;
    }
    if (password) {
        volatile char *p = password;
        while (*p) *p++ = 0;
        MHD_free(password);
    }
    if (user) MHD_free(user);
    return ok;
}

MHD_Result Server::deny(MHD_Connection *connection, bool stale) {
    MHD_Response *response = make_response("Unauthorized\n");
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    MHD_Result queued =
        auth_.digest ? MHD_queue_auth_fail_response2(connection, kRealm, opaque_.c_str(), response,
                                                     stale ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5)
                     : MHD_queue_basic_auth_fail_response(connection, kRealm, response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace mirqwebsrv
