// The exported entry points of the web-server library; all work is done by
// mirqwebsrv::Server.
#include "mirqwebsrv.h"

#include "server.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using mirqwebsrv::Server;

EXPORT struct websrv *websrv_init(struct websrv_config *config, int flags, websrv_stop_cb on_stop) {
    (void)flags;
    Server *server = config ? Server::create(*config, on_stop) : nullptr;
    if (!server) {
        // The caller's stop callback owns the record; without this call a
        // failed start would leak it.
        if (on_stop) on_stop();
        return nullptr;
    }
    return server->handle();
}

EXPORT int websrv_set_auth_param(struct websrv *handle, int scope, const char *user, const char *password,
                                 int digest) {
    Server *server = Server::from_handle(handle);
    if (!server) return -1;
    try {
        return server->set_auth(scope, user, password, digest);
    } catch (...) {
        return -1;
    }
}

EXPORT int set_websrv_url(struct websrv *handle, const char *url, const void *data, uint32_t size,
                          uint32_t flags) {
    Server *server = Server::from_handle(handle);
    if (!server) return -1;
    try {
        return server->publish(url, data, size, flags);
    } catch (...) {
        return -1;
    }
}

EXPORT int get_websrv_urlcontent(struct websrv *handle, const char *url, void *buffer, uint32_t *length,
                                 uint32_t size) {
    Server *server = Server::from_handle(handle);
    if (!server) return -1;
    try {
        return server->read(url, buffer, length, size);
    } catch (...) {
        return -1;
    }
}

EXPORT int websrv_stop(struct websrv *handle) {
    Server *server = Server::from_handle(handle);
    if (!server) return -1;
    return server->stop();
}
