// One web server: a libmicrohttpd daemon in external epoll mode (no thread
// of its own, any descriptor number) that takes part in its thread's csock
// loop through its epoll descriptor, and the content published on it.
#pragma once

#include "connection_watch.h"
#include "mirqcsock.h"
#include "mirqwebsrv.h"
#include "nonce_ledger.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <microhttpd.h>
#include <pthread.h>

namespace mirqwebsrv {

class Server {
public:
    // Null when the configuration cannot be used or the daemon does not
    // start. Does not call on_stop; the caller does that on failure.
    static Server *create(const websrv_config &config, websrv_stop_cb on_stop);

    // The server behind a handle, or null when it is not ours or it is used
    // on another thread than its own.
    static Server *from_handle(websrv *handle);

    websrv *handle() { return &handle_; }

    int set_auth(int scope, const char *user, const char *password, int digest);
    int publish(const char *url, const void *data, uint32_t size, uint32_t flags);
    int read(const char *url, void *buffer, uint32_t *length, uint32_t size) const;
    int stop();

    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

private:
    // Published content, with an MHD response built from it once and
    // queued for every GET. The response holds a copy of its own: a
    // connection still sending an older content keeps that alive by its
    // reference, whatever happens to the content meanwhile.
    struct Resource {
        std::string data;
        uint32_t flags = 0;
        MHD_Response *response = nullptr;

        static std::unique_ptr<Resource> make(std::string data, const char *type, uint32_t flags);
        Resource() = default;
        Resource(const Resource &) = delete;
        Resource &operator=(const Resource &) = delete;
        ~Resource();
    };
    struct Auth {
        bool on = false;
        bool all = false;
        bool digest = false;
        std::string user;
        std::string password;
    };
    struct Request;

    Server() = default;
    ~Server();

    bool start(const websrv_config &config);
    void finish();  // stop callback, then delete this

    // csock loop
    static void fill(void *ctx, csock_pollset *set, long *timeout_us);
    static void run(void *ctx, const csock_pollset *set);
    static void release(void *ctx);
    void cut_overdue();
    void notice_hang_ups(const csock_pollset *set);

    // libmicrohttpd
    static MHD_Result access(void *cls, MHD_Connection *connection, const char *url, const char *method,
                             const char *version, const char *upload_data, size_t *upload_data_size, void **con_cls);
    static void completed(void *cls, MHD_Connection *connection, void **con_cls, MHD_RequestTerminationCode toe);
    static void connection_event(void *cls, MHD_Connection *connection, void **socket_context,
                                 MHD_ConnectionNotificationCode code);
    static size_t unescape(void *cls, MHD_Connection *connection, char *text);
    MHD_Result first_call(MHD_Connection *connection, const char *url, const char *method, Request *request);
    MHD_Result upload(MHD_Connection *connection, Request *request, const char *data, size_t *size);
    bool authorised(MHD_Connection *connection, const char *method, bool *stale);
    bool digest_authorised(MHD_Connection *connection, const char *method, bool *stale);
    bool basic_authorised(MHD_Connection *connection);
    MHD_Result deny(MHD_Connection *connection, bool stale);
    const Resource *resolve(const std::string &path, std::string *key) const;

    static constexpr uint32_t kMagic = 0x6d777372;  // "mwsr"
    websrv handle_{};
    uint32_t magic_ = kMagic;
    pthread_t owner_{};
    MHD_Daemon *daemon_ = nullptr;
    int epoll_fd_ = -1;
    csock_poller_t poller_ = 0;
    websrv_stop_cb on_stop_ = nullptr;
    bool stopping_ = false;
    uint32_t connection_timeout_s_ = 30;
    uint32_t connection_limit_ = 0;
    std::vector<std::string> index_names_;
    std::map<std::string, std::unique_ptr<Resource>, std::less<>> resources_;
    Auth auth_;
    std::unique_ptr<ConnectionWatch> watch_;
    struct Watched {
        int slot;
        ConnectionWatch::Watched connection;
    };
    std::vector<Watched> watched_;  // of the current pass
    std::unique_ptr<NonceLedger> nonces_;
    std::array<unsigned char, 32> nonce_seed_{};
    std::string opaque_;
};

}  // namespace mirqwebsrv
