#include "connections.h"

#include <cerrno>
#include <libsoup/soup.h>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace upnpd_host {

namespace {

constexpr const char *kConnection = "upnpd-host-connection";

struct Connection;
// The connections of each client address, oldest first. Shared with every
// connection, which may go after the server's handlers.
using Clients = std::map<std::string, std::list<Connection *>>;

// One connection of the server, from its accept until libsoup disconnects
// it; it holds the connection's first message, through which the daemon
// hears of that and can take the connection from libsoup.
struct Connection {
    std::shared_ptr<Clients> clients;
    std::string client;
    SoupServerMessage *first;
    GSocket *socket;
    GSource *watch = nullptr;  // while it waits for its next request
    bool has_headers = false;
    bool room = true;
    bool counted = false;
    std::list<Connection *>::iterator place{};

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
    void unwatch() {
        if (!watch) return;
        g_source_destroy(watch);
        g_source_unref(watch);
        watch = nullptr;
    }
};

Connection *connection_of(SoupServerMessage *msg) {
    GSocket *socket = soup_server_message_get_socket(msg);
    return socket ? static_cast<Connection *>(g_object_get_data(G_OBJECT(socket), kConnection)) : nullptr;
}

// Over the budget, the client's oldest connection that has not sent its
// request headers makes room; false when every one of them has.
bool make_room(std::list<Connection *> &mine) {
    for (Connection *c : mine)
        if (!c->has_headers) {
            c->uncount();
            g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
            return true;
        }
    return false;
}

// Between requests: data is the next request, for libsoup to read; the end
// of the stream is a client that closed, whose connection libsoup (before
// 3.3) would keep for good. Asked before libsoup's own source sees it.
gboolean on_readable(GSocket *socket, GIOCondition, gpointer data) {
    auto *c = static_cast<Connection *>(data);
    char byte = 0;
    ssize_t n = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    g_source_unref(c->watch);
    c->watch = nullptr;
    if (n > 0) return G_SOURCE_REMOVE;
    // Taken from libsoup, which lets go of it (and of `c`), and closed.
    if (GIOStream *stream = soup_server_message_steal_connection(c->first)) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    return G_SOURCE_REMOVE;
}

void on_finished(SoupServerMessage *msg, gpointer) {
    Connection *c = connection_of(msg);
    if (!c || c->watch) return;
    c->has_headers = false;
    c->watch = g_socket_create_source(c->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_priority(c->watch, G_PRIORITY_HIGH);
    g_source_set_callback(c->watch, G_SOURCE_FUNC(on_readable), c, nullptr);
    g_source_attach(c->watch, nullptr);
}

void on_disconnected(SoupServerMessage *, gpointer data) {
    std::unique_ptr<Connection> c(static_cast<Connection *>(data));
    c->unwatch();
    c->uncount();
    g_object_set_data(G_OBJECT(c->socket), kConnection, nullptr);
    g_signal_handlers_disconnect_by_data(c->first, c.get());
    // libsoup's listener before 3.4 keeps a reference of every socket it
    // accepts, and with it the connection's memory.
    if (!soup_check_version(3, 4, 0)) g_object_unref(c->socket);
    g_object_unref(c->first);
}

void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data) {
    GSocket *socket = soup_server_message_get_socket(msg);
    if (!socket) return;
    auto *c = static_cast<Connection *>(g_object_get_data(G_OBJECT(socket), kConnection));
    if (!c) {
        const char *host = soup_server_message_get_remote_host(msg);
        c = new Connection{*static_cast<std::shared_ptr<Clients> *>(data), host ? host : "",
                           static_cast<SoupServerMessage *>(g_object_ref(msg)), socket};
        g_object_set_data(G_OBJECT(socket), kConnection, c);
        std::list<Connection *> &mine = (*c->clients)[c->client];
        c->room = mine.size() < kConnectionsPerClient || make_room(mine);
        c->count();
        g_signal_connect(msg, "disconnected", G_CALLBACK(on_disconnected), c);
    }
    c->unwatch();
    g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage *m, gpointer) {
                         if (Connection *own = connection_of(m)) own->has_headers = true;
                     }),
                     nullptr);
    g_signal_connect(msg, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

Verdict connection_verdict(SoupServerMessage *msg) {
    Connection *c = connection_of(msg);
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
