// The exported entry points of the web-server library; all work is done by
// mirqwebsrv::Server.
#include "mirqwebsrv.h"

#include "server.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using mirqwebsrv::Server;

namespace {

// -1 for a handle that is not a live server, and for anything thrown: no
// exception crosses into the C caller.
template <typename F>
int with_server(struct websrv *handle, F call) {
    Server *server = Server::from_handle(handle);
    if (!server) return -1;
    try {
        return call(*server);
    } catch (...) {
        return -1;
    }
}

}  // namespace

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

EXPORT int websrv_set_auth_param(struct websrv *handle, int scope, const char *user, const char *password, int digest) {
    return with_server(handle, [&](Server &server) { return server.set_auth(scope, user, password, digest); });
}

EXPORT int set_websrv_url(struct websrv *handle, const char *url, const void *data, uint32_t size, uint32_t flags) {
    return with_server(handle, [&](Server &server) { return server.publish(url, data, size, flags); });
}

EXPORT int get_websrv_urlcontent(struct websrv *handle, const char *url, void *buffer, uint32_t *length,
                                 uint32_t size) {
    return with_server(handle, [&](Server &server) { return server.read(url, buffer, length, size); });
}

EXPORT int websrv_stop(struct websrv *handle) {
    return with_server(handle, [](Server &server) { return server.stop(); });
}
