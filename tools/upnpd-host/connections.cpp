#include "connections.h"

#include <libsoup/soup.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <utility>

namespace upnpd_host {

namespace {

constexpr const char *kCounted = "upnpd-host-counted";

// Connections by client address; shared with each connection's count, which
// may go after the server's handlers.
using Open = std::map<std::string, std::size_t>;

// One connection in its client's count, until it is disconnected (or its
// first message goes, whichever comes first).
struct Counted {
    std::shared_ptr<Open> open;
    std::string client;
    bool counted = true;

    void uncount() {
        if (!std::exchange(counted, false)) return;
        auto it = open->find(client);
        if (it != open->end() && --it->second == 0) open->erase(it);
    }
};

void on_got_headers(SoupServerMessage *msg, gpointer) {
    if (soup_server_message_get_status(msg) == 0) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After", "1");
        soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many connections");
    }
}

void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
    GSocket *socket = soup_server_message_get_socket(msg);
    if (!socket || g_object_get_data(G_OBJECT(socket), kCounted)) return;
    g_object_set_data(G_OBJECT(socket), kCounted, socket);
    const char *host = soup_server_message_get_remote_host(msg);
    auto *counted = new Counted{*static_cast<std::shared_ptr<Open> *>(data), host ? host : ""};
    g_signal_connect_data(
        msg, "disconnected", G_CALLBACK(+[](SoupServerMessage *, gpointer c) { static_cast<Counted *>(c)->uncount(); }),
        counted,
        [](gpointer c, GClosure *) {
            static_cast<Counted *>(c)->uncount();
            delete static_cast<Counted *>(c);
        },
        GConnectFlags(0));
    if (++(*counted->open)[counted->client] > kConnectionsPerClient)
        g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

}  // namespace

void limit_connections(SoupServer *server) {
    GSList *listeners = soup_server_get_listeners(server);
    for (GSList *l = listeners; l; l = l->next) {
        // listen() again on a listening socket takes the new backlog (GLib
        // refuses to change it once listening).
        listen(g_socket_get_fd(G_SOCKET(l->data)), kListenBacklog);
    }
    g_slist_free(listeners);
    g_signal_connect_data(
        server, "request-started", G_CALLBACK(on_request_started), new std::shared_ptr<Open>(new Open),
        [](gpointer p, GClosure *) { delete static_cast<std::shared_ptr<Open> *>(p); }, GConnectFlags(0));
}

}  // namespace upnpd_host
