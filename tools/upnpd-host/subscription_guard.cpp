/*
 * Follows each request through three signals: request-started attaches the header check,
 * got-headers filters the callbacks and applies the limits, and finished records the outcome. They
 * share one Guard, whose by_sid table mirrors the subscriptions granted. Entries are added,
 * renewed or removed only on a 200 answer, since a request alone proves nothing; prune() drops the
 * stale ones just before they are counted.
 */
#include "subscription_guard.h"

#include "served_paths.h"

#include <cstring>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <map>
#include <string>

namespace upnpd_host {

namespace {

// GUPnP's own limits on a CALLBACK header.
constexpr int kMaxCallbacks = 6;
constexpr std::size_t kMaxCallbackUrl = 256;

struct Subscription {
    std::string path, client;
    unsigned offer;  // of the path (ServedPaths::offer_of)
    gint64 expires;  // monotonic, µs
};

// Borrows both the context and the paths; the paths must outlive the guard, as each prune() asks
// them for offers.
struct Guard {
    GUPnPContext *context;
    const ServedPaths &paths;
    std::map<std::string, Subscription> by_sid;

    // Subscriptions of services no longer offered (or offered anew), or
    // not renewed, are gone.
    void prune() {
        gint64 now = g_get_monotonic_time();
        for (auto it = by_sid.begin(); it != by_sid.end();) {
            const Subscription &s = it->second;
            // A path recorded under offer 3 and since offered again as 7 no longer matches, and a
            // withdrawn one yields 0, so both entries go even if their time is not up.
            it = s.expires <= now || paths.offer_of(s.path) != s.offer ? by_sid.erase(it) : std::next(it);
        }
    }
};

// Whether GUPnP would send events to this callback URL: plain HTTP, at
// most 256 bytes, to an address literal of the context's family that its
// client can reach (a link-local one on the context's interface).
bool usable_callback(GUPnPContext *context, const std::string &url) {
    if (url.rfind("http://", 0) != 0 || url.size() > kMaxCallbackUrl) return false;
    GUri *uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    // A host name is no address literal and gives null here, so it is refused without a name
    // lookup.
    GInetAddress *address = uri && g_uri_get_host(uri) ? g_inet_address_new_from_string(g_uri_get_host(uri)) : nullptr;
    bool ok = address && g_inet_address_get_family(address) == gssdp_client_get_family(GSSDP_CLIENT(context));
    if (uri) g_uri_unref(uri);
    if (address) g_object_unref(address);
    char *scoped = ok ? gupnp_context_rewrite_uri(context, url.c_str()) : nullptr;
    uri = scoped ? g_uri_parse(scoped, G_URI_FLAGS_NONE, nullptr) : nullptr;
    GSocketAddress *target = uri ? g_inet_socket_address_new_from_string(g_uri_get_host(uri), 0) : nullptr;
    // This overwrites `ok` but loses no earlier failure: a failed family check leaves `scoped`
    // null, and with it `uri` and `target`. The host is taken from the rewritten URL, so that
    // reachability is judged for the address as rewritten.
    ok = target && gssdp_client_can_reach(GSSDP_CLIENT(context), G_INET_SOCKET_ADDRESS(target));
    if (target) g_object_unref(target);
    if (uri) g_uri_unref(uri);
    g_free(scoped);
    return ok;
}

// Those of the callbacks GUPnP reads (up to six <URL>s) that it would use,
// as a CALLBACK header; empty when none.
std::string usable_callbacks(GUPnPContext *context, const char *header) {
    std::string usable;
    const char *p = header;
    // Each <URL> uses up one of the six turns, usable or not: with five bad ones in front, only
    // one more is looked at.
    for (int i = 0; i < kMaxCallbacks && (p = std::strchr(p, '<')); ++i) {
        const char *end = std::strchr(++p, '>');
        if (!end) break;
        std::string url(p, end);
        if (usable_callback(context, url)) usable += "<" + url + ">";
        p = end;
    }
    return usable;
}

gint64 expiry(SoupServerMessage *msg) {
    const char *timeout = soup_message_headers_get_one(soup_server_message_get_response_headers(msg), "Timeout");
    // The number starts after the seven characters of "Second-": "Second-300" gives 300.
    // "Second-infinite" parses as 0 and so falls back to the 1800 seconds below, as a missing
    // header does.
    gint64 seconds = timeout && g_str_has_prefix(timeout, "Second-") ? g_ascii_strtoll(timeout + 7, nullptr, 10) : 0;
    return g_get_monotonic_time() + (seconds > 0 ? seconds : 1800) * G_USEC_PER_SEC;
}

std::string client_of(SoupServerMessage *msg) {
    const char *host = soup_server_message_get_remote_host(msg);
    return host ? host : "";
}

// Tells the three cases apart by method and by a SID in the request: UNSUBSCRIBE forgets the
// entry, SUBSCRIBE with a SID renews it, and SUBSCRIBE without one adds the SID found in the
// answer. A renewal for a SID not in the table changes nothing.
void on_finished(SoupServerMessage *msg, gpointer data) {
    auto *g = static_cast<Guard *>(data);
    if (soup_server_message_get_status(msg) != SOUP_STATUS_OK) return;
    const char *given = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SID");
    const char *answered = soup_message_headers_get_one(soup_server_message_get_response_headers(msg), "SID");
    const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
    bool subscribe = std::strcmp(soup_server_message_get_method(msg), "SUBSCRIBE") == 0;
    if (!subscribe) {
        if (given) g->by_sid.erase(given);
    } else if (given) {
        auto it = g->by_sid.find(given);
        if (it != g->by_sid.end()) it->second.expires = expiry(msg);
    } else if (answered && path) {
        g->by_sid[answered] = {path, client_of(msg), g->paths.offer_of(path), expiry(msg)};
    }
}

void on_got_headers(SoupServerMessage *msg, gpointer data) {
    auto *g = static_cast<Guard *>(data);
    bool subscribe = std::strcmp(soup_server_message_get_method(msg), "SUBSCRIBE") == 0;
    if (soup_server_message_get_status(msg) != 0 ||
        (!subscribe && std::strcmp(soup_server_message_get_method(msg), "UNSUBSCRIBE") != 0))
        return;
    // Connected before the checks below, so refused requests reach on_finished too; their status
    // is not 200, which leaves the table alone.
    g_signal_connect(msg, "finished", G_CALLBACK(on_finished), data);
    SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
    const char *callback = soup_message_headers_get_one(headers, "Callback");
    // A renewal adds no entry and is therefore not counted against the limits.
    if (!subscribe || soup_message_headers_get_one(headers, "SID") || !callback) return;
    std::string usable = usable_callbacks(g->context, callback);
    if (usable.empty()) {
        soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, "No valid callbacks found");
        return;
    }
    // GUPnP leaks what it makes of each callback it then ignores.
    soup_message_headers_replace(headers, "Callback", usable.c_str());
    g->prune();
    std::string path = g_uri_get_path(soup_server_message_get_uri(msg)), client = client_of(msg);
    std::size_t service = 0, mine = 0;
    for (const auto &[sid, s] : g->by_sid)
        if (s.path == path) {
            ++service;
            mine += s.client == client;
        }
    // The new subscription is not in the table yet, hence >=: a client with two entries on this
    // path is refused its third, and a service with eight refuses anyone's ninth.
    if (service >= kSubscribersPerService || mine >= kSubscribersPerClient)
        soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many subscriptions");
}

// got-headers is a signal of the message, not of the server, so it has to be connected anew for
// every request.
void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data) {
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), data);
}

}  // namespace

void guard_subscriptions(GUPnPContext *context, const ServedPaths &paths) {
    // Lives as long as the context's server.
    auto *guard = new Guard{context, paths, {}};
    g_signal_connect_data(
        gupnp_context_get_server(context), "request-started", G_CALLBACK(on_request_started), guard,
        [](gpointer p, GClosure *) { delete static_cast<Guard *>(p); }, GConnectFlags(0));
}

}  // namespace upnpd_host
