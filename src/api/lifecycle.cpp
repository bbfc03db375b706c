// Starting and stopping the library: control socket, registry, threads.
#include "api.h"

#include "dispatch/dispatch.h"
#include "dispatch/read_turn.h"
#include "registry/registry.h"
#include "thread/channel_thread.h"
#include "url/url.h"
#include "wire/control_socket.h"
#include "wire/daemon_user.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kModule = "lifecycle.cpp";

char *app_name = nullptr;  // written by Init and Deinit only
std::atomic<int> debug_handle{-1};
ChannelThreadPtr dispatcher;
ChannelThreadPtr receiver;

void stop_threads() {
    if (dispatcher) dispatcher->state.store(kThreadStop);
    if (receiver) receiver->state.store(kThreadStop);
    dispatcher.reset();
    receiver.reset();
}

}  // namespace

std::atomic<int> initialised{0};

const char *upnpapi_app_name() { return app_name; }

int upnpapi_init(const char *name) {
    if (initialised.load()) return UPNPAPI_ERR_FAILED;
    // A name is one path component of the socket's file, never a path, and
    // never the daemon's own; its path must fit whole into a socket address.
    if (!name || !*name || std::strchr(name, '/') || std::strcmp(name, "upnpd") == 0 ||
        std::strlen(name) > UPNPAPI_MAX_NAME_LENGTH)
        return UPNPAPI_ERR_PARAM;
    if (app_name) slab_cbcontext_free(app_name, kModule, __LINE__);
    app_name = slab_dstrdup(name, kModule, __LINE__);

    daemon_user_load();
    if (int result = control_socket_open(name); result != UPNPAPI_OK) return result;
    if (registry_init(name, upnpapiurl_stop_if_running) != RegistryStatus::Done) {
        control_socket_close(nullptr);
        return UPNPAPI_ERR_FAILED;
    }
    dispatcher = std::make_shared<ChannelThread>();
    receiver = std::make_shared<ChannelThread>();
    receiver->hold = read_turn_open(control_socket_current());
    if (!receiver->hold || !channel_thread_start(dispatch_dispatcher_main, dispatcher) ||
        !channel_thread_start(dispatch_receiver_main, receiver)) {
        stop_threads();
        read_turn_close();
        registry_exit();
        control_socket_close(nullptr);
        return UPNPAPI_ERR_FAILED;
    }
    upnpapi_replies_opened();
    if (debug_handle.load() < 0) debug_handle.store(debug_gethandle("upnpapi"));
    initialised.store(1);
    return UPNPAPI_OK;
}

int upnpapi_deinit() {
    initialised.store(0);
    // The dispatcher first, and the receiver serves until it has ended: a
    // callback still running may make a request and get its answer. Each is
    // woken, so its stop takes one poll rather than a full pass of its loop.
    if (dispatcher) {
        dispatcher->state.store(kThreadStop);
        dispatch_wake();
        channel_thread_stop(dispatcher);
    }
    // The socket's stop ends the receiver's wait and the read of a
    // requester; no requester takes the socket after it.
    if (receiver) {
        receiver->state.store(kThreadStop);
        read_turn_close();
        if (std::shared_ptr<ControlSocket> socket = control_socket_current()) socket->stop();
        channel_thread_stop(receiver);
        upnpapi_replies_closed();
    }
    upnpapiurl_stop_and_wait();
    dispatcher.reset();
    receiver.reset();
    registry_exit();
    control_socket_close(app_name);
    if (app_name) slab_cbcontext_free(app_name, kModule, __LINE__);
    app_name = nullptr;
    return UPNPAPI_OK;
}
