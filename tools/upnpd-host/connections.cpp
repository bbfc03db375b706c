#include "connections.h"

#include <libsoup/soup.h>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace upnpd_host {

namespace {

constexpr const char *kCounted = "upnpd-host-counted";

struct Connection;
// The connections of each client address, oldest first. Shared with every
// connection, which may go after the server's handlers.
using Clients = std::map<std::string, std::list<Connection *>>;

// A connection in its client's count, from its accept until it is
// disconnected or makes room for another.
struct Connection {
    std::shared_ptr<Clients> clients;
    std::string client;
    GSocket *socket;
    bool has_headers = false;
    bool room = true;
    bool counted = false;
    std::list<Connection *>::iterator place;

    void count() {
        place = (*clients)[client].insert((*clients)[client].end(), this);
        counted = true;
    }
    void uncount() {
        if (!counted) return;
        counted = false;
        auto it = clients->find(client);
        it->second.erase(place);
        if (it->second.empty()) clients->erase(it);
    }
};

// Over the budget, the client's oldest connection that has not sent its
// request headers yet makes room; false when every one of them has.
bool make_room(std::list<Connection *> &mine) {
    for (Connection *c : mine)
        if (!c->has_headers) {
            c->uncount();
            g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
            return true;
        }
    return false;
}

void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
    GSocket *socket = soup_server_message_get_socket(msg);
    if (!socket || g_object_get_data(G_OBJECT(socket), kCounted)) return;
    const char *host = soup_server_message_get_remote_host(msg);
    auto *c = new Connection{*static_cast<std::shared_ptr<Clients> *>(data),
                             host ? host : "",
                             static_cast<GSocket *>(g_object_ref(socket)),
                             false,
                             true,
                             false,
                             {}};
    g_object_set_data_full(G_OBJECT(socket), kCounted, c, nullptr);
    std::list<Connection *> &mine = (*c->clients)[c->client];
    c->room = mine.size() < kConnectionsPerClient || make_room(mine);
    c->count();
    g_signal_connect(
        msg, "got-headers",
        G_CALLBACK(+[](SoupServerMessage *, gpointer p) { static_cast<Connection *>(p)->has_headers = true; }), c);
    g_signal_connect_data(
        msg, "disconnected",
        G_CALLBACK(+[](SoupServerMessage *m, gpointer p) { g_signal_handlers_disconnect_by_data(m, p); }), c,
        [](gpointer p, GClosure *) {
            auto *c = static_cast<Connection *>(p);
            c->uncount();
            g_object_set_data(G_OBJECT(c->socket), kCounted, nullptr);
            // libsoup's listener before 3.4 keeps a reference of every
            // socket it accepts, and with it the connection's memory.
            if (!soup_check_version(3, 4, 0)) g_object_unref(c->socket);
            g_object_unref(c->socket);
            delete c;
        },
        GConnectFlags(0));
}

}  // namespace

Verdict connection_verdict(SoupServerMessage *msg) {
    GSocket *socket = soup_server_message_get_socket(msg);
    auto *c = socket ? static_cast<Connection *>(g_object_get_data(G_OBJECT(socket), kCounted)) : nullptr;
    if (!c || c->room) return {};
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After", "1");
    return {SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many connections"};
}

void limit_connections(SoupServer *server) {
    GSList *listeners = soup_server_get_listeners(server);
    for (GSList *l = listeners; l; l = l->next)
        // listen() again on a listening socket takes the new backlog (GLib
        // refuses to change it once listening).
        listen(g_socket_get_fd(G_SOCKET(l->data)), kListenBacklog);
    g_slist_free(listeners);
    g_signal_connect_data(
        server, "request-started", G_CALLBACK(on_request_started), new std::shared_ptr<Clients>(new Clients),
        [](gpointer p, GClosure *) { delete static_cast<std::shared_ptr<Clients> *>(p); }, GConnectFlags(0));
}

}  // namespace upnpd_host
