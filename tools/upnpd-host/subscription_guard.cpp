#include "subscription_guard.h"

#include "notify_timeout.h"
#include "served_paths.h"
#include "subscription_table.h"

#include <cstring>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <memory>
#include <string>

namespace upnpd_host {

namespace {

// GUPnP's own limits on a CALLBACK header.
constexpr int kMaxCallbacks = 6;
constexpr std::size_t kMaxCallbackUrl = 256;

// One for the process: GUPnP's NOTIFYs are seen on its sessions, not by
// context, and SIDs are unique.
SubscriptionTable &table() {
    static SubscriptionTable t;
    return t;
}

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

// The URL of the request's path on the address it reached the daemon at,
// the one the daemon's own requests to itself use.
std::string own_url(SoupServerMessage *msg, const char *path) {
    auto *local = G_INET_SOCKET_ADDRESS(soup_server_message_get_local_address(msg));
    if (!local) return {};
    char *ip = g_inet_address_to_string(g_inet_socket_address_get_address(local));
    bool v6 = std::strchr(ip, ':') != nullptr;
    guint32 scope = v6 ? g_inet_socket_address_get_scope_id(local) : 0;
    std::string url = std::string("http://") + (v6 ? "[" : "") + ip + (scope ? "%25" + std::to_string(scope) : "") +
                      (v6 ? "]:" : ":") + std::to_string(g_inet_socket_address_get_port(local)) + path;
    g_free(ip);
    return url;
}

bool is_method(SoupServerMessage *msg, const char *method) {
    return std::strcmp(soup_server_message_get_method(msg), method) == 0;
}

void on_finished(SoupServerMessage *msg, gpointer data) {
    const auto &paths = *static_cast<const ServedPaths *>(data);
    if (soup_server_message_get_status(msg) != SOUP_STATUS_OK) return;
    const char *given = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SID");
    const char *answered = soup_message_headers_get_one(soup_server_message_get_response_headers(msg), "SID");
    const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (!is_method(msg, "SUBSCRIBE")) {
        if (given) table().unsubscribed(given);
    } else if (given) {
        table().renew(given, expiry(msg), g_get_monotonic_time());
    } else if (answered && path) {
        table().add(answered, path, client_of(msg), own_url(msg, path), paths.offer_of(path), expiry(msg),
                    g_get_monotonic_time());
    }
}

// A new subscription: its callbacks as GUPnP would use them, and a place in
// its service.
Verdict admit(SoupServerMessage *msg, GUPnPContext *context, const ServedPaths &paths, const char *callback) {
    SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
    std::string usable = usable_callbacks(context, callback);
    if (usable.empty()) return {SOUP_STATUS_PRECONDITION_FAILED, "No valid callbacks found"};
    // GUPnP leaks what it makes of each callback it then ignores.
    soup_message_headers_replace(headers, "Callback", usable.c_str());
    // GUPnP refuses this one itself: it takes no place.
    const char *nt = soup_message_headers_get_one(headers, "NT");
    if (!nt || std::strcmp(nt, "upnp:event") != 0) return {};
    table().prune(g_get_monotonic_time(), [&paths](const std::string &path) { return paths.offer_of(path); });
    std::string client = client_of(msg);
    SubscriptionTable::Place place = table().place_for(g_uri_get_path(soup_server_message_get_uri(msg)), client);
    if (!place.found) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After",
                                     std::to_string(kClientTimeoutS).c_str());
        return {SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many subscriptions"};
    }
    if (!place.evict.empty()) table().end(place.evict, client);
    return {};
}

// Where the NOTIFYs of ended subscriptions go instead of to their
// callbacks: a server on loopback that answers 412, on which GUPnP drops
// the subscription. Made once; lives as long as the process.
GUri *sink() {
    static GUri *uri = [] {
        SoupServer *server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(
            server, nullptr,
            [](SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer) {
                soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, nullptr);
            },
            nullptr, nullptr);
        GError *error = nullptr;
        GSList *uris = nullptr;
        if (soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error) ||
            (g_clear_error(&error), soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV6_ONLY, &error)))
            uris = soup_server_get_uris(server);
        if (error) g_warning("no loopback server for ended subscriptions: %s", error->message);
        g_clear_error(&error);
        GUri *first = uris ? static_cast<GUri *>(uris->data) : nullptr;
        if (uris) g_slist_free_full(uris->next, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        g_slist_free_1(uris);
        return first;
    }();
    return uri;
}

// The daemon's own UNSUBSCRIBE of a subscription that GUPnP would keep
// (subscription_table.h); its answer, seen by the rules as any other
// request's, erases the daemon's record.
void unsubscribe(const std::string &url, const char *sid) {
    static SoupSession *session = soup_session_new();
    SoupMessage *msg = soup_message_new("UNSUBSCRIBE", url.c_str());
    if (!msg) return;
    SoupMessageHeaders *headers = soup_message_get_request_headers(msg);
    soup_message_headers_append(headers, "SID", sid);
    // No idle connection of its own stays open in the server.
    soup_message_headers_append(headers, "Connection", "close");
    soup_session_send_and_read_async(
        session, msg, G_PRIORITY_DEFAULT, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer) {
            if (GBytes *body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr))
                g_bytes_unref(body);
        },
        nullptr);
    g_object_unref(msg);
}

// One NOTIFY as the daemon follows it.
struct Notify {
    std::string sid;
    std::string release;  // where to UNSUBSCRIBE it, once the message is gone
};

void on_notify_finished(SoupMessage *msg, gpointer data) {
    auto *notify = static_cast<Notify *>(data);
    notify->release = table().notify_done(notify->sid, soup_message_get_status(msg));
}

// The message goes once GUPnP has read its answer: an UNSUBSCRIBE before
// that would only mark the subscription again.
void on_notify_gone(gpointer data, GClosure *) {
    std::unique_ptr<Notify> notify(static_cast<Notify *>(data));
    if (!notify->release.empty()) unsubscribe(notify->release, notify->sid.c_str());
}

// Runs for every message queued on any session, before its connection is
// made: GUPnP's NOTIFYs carry the subscription's SID.
gboolean on_queued(GSignalInvocationHint *, guint, const GValue *params, gpointer) {
    auto *msg = static_cast<SoupMessage *>(g_value_get_object(&params[1]));
    const char *sid = soup_message_headers_get_one(soup_message_get_request_headers(msg), "SID");
    if (std::strcmp(soup_message_get_method(msg), "NOTIFY") != 0 || !sid) return TRUE;
    if (table().ended(sid) && sink()) soup_message_set_uri(msg, sink());
    table().notify_queued(sid, g_get_monotonic_time());
    g_signal_connect_data(msg, "finished", G_CALLBACK(on_notify_finished), new Notify{sid, {}}, on_notify_gone,
                          GConnectFlags(0));
    return TRUE;
}

void watch_notifies() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    // The class must exist for its signal to be found.
    g_type_class_unref(g_type_class_ref(SOUP_TYPE_SESSION));
    g_signal_add_emission_hook(g_signal_lookup("request-queued", SOUP_TYPE_SESSION), 0, on_queued, nullptr, nullptr);
    // Made now, so that the first ended subscription finds it.
    sink();
}

}  // namespace

void watch_subscriptions() { watch_notifies(); }

Verdict subscription_verdict(SoupServerMessage *msg, GUPnPContext *context, const ServedPaths &paths) {
    bool subscribe = is_method(msg, "SUBSCRIBE");
    if (!subscribe && !is_method(msg, "UNSUBSCRIBE")) return {};
    // The paths live as long as the network, longer than any request.
    g_signal_connect(msg, "finished", G_CALLBACK(on_finished), const_cast<ServedPaths *>(&paths));
    SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
    const char *callback = soup_message_headers_get_one(headers, "Callback");
    const char *sid = soup_message_headers_get_one(headers, "SID");
    if (subscribe && sid && !callback && table().ended(sid))
        return {SOUP_STATUS_PRECONDITION_FAILED, "No previous subscription found"};
    if (subscribe && !sid && callback) return admit(msg, context, paths, callback);
    return {};
}

}  // namespace upnpd_host
