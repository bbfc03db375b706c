#include "http_rules.h"

#include "connections.h"
#include "http_guard.h"
#include "request_limits.h"
#include "soap_guard.h"
#include "subscription_guard.h"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

namespace upnpd_host {

namespace {

struct Server {
    GUPnPContext *context;
    const ServedPaths &paths;
};

enum class When { headers, body };

struct Rule {
    When when;
    Verdict (*check)(SoupServerMessage *msg, const Server &server);
};

// Cheapest and least dependent on the request first: a client over its
// connections, a body too large to read, then what the request names, and
// last a SUBSCRIBE's place in its service, which only a request that may
// reach GUPnP should take.
constexpr Rule kRules[] = {
    {When::headers, [](SoupServerMessage *m, const Server &) { return connection_verdict(m); }},
    {When::headers, [](SoupServerMessage *m, const Server &) { return body_size_verdict(m); }},
    {When::headers, [](SoupServerMessage *m, const Server &s) { return host_verdict(m, s.context); }},
    {When::headers, [](SoupServerMessage *m, const Server &s) { return path_verdict(m, s.paths); }},
    {When::headers, [](SoupServerMessage *m, const Server &s) { return subscription_verdict(m, s.context, s.paths); }},
    {When::body, [](SoupServerMessage *m, const Server &s) { return soap_verdict(m, s.paths); }},
};

void ask(SoupServerMessage *msg, When when, const Server &server) {
    if (soup_server_message_get_status(msg) != 0) return;
    for (const Rule &rule : kRules) {
        if (rule.when != when) continue;
        Verdict v = rule.check(msg, server);
        if (v.status) {
            soup_server_message_set_status(msg, v.status, v.reason);
            return;
        }
    }
}

void on_got_headers(SoupServerMessage *msg, gpointer data) { ask(msg, When::headers, *static_cast<Server *>(data)); }

void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data) {
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), data);
}

void on_request_read(SoupServer *, SoupServerMessage *msg, gpointer data) {
    ask(msg, When::body, *static_cast<Server *>(data));
}

}  // namespace

void apply_http_rules(GUPnPContext *context, const ServedPaths &paths) {
    watch_subscriptions();
    SoupServer *soup = gupnp_context_get_server(context);
    // Lives as long as the context's server.
    auto *server = new Server{context, paths};
    g_signal_connect_data(
        soup, "request-started", G_CALLBACK(on_request_started), server,
        [](gpointer p, GClosure *) { delete static_cast<Server *>(p); }, GConnectFlags(0));
    g_signal_connect(soup, "request-read", G_CALLBACK(on_request_read), server);
}

}  // namespace upnpd_host
