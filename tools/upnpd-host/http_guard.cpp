/*
 * Checks a request's Host header and path and turns each into a Verdict, where status 0 lets the
 * request pass. The header is parsed as part of a URI and compared with the context's own address
 * and port; the path is looked up in ServedPaths according to the method.
 */
#include "http_guard.h"

#include "served_paths.h"

#include <cstring>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <string>

namespace upnpd_host {

namespace {

// "addr%eth0" becomes "addr"; without a '%' find() gives npos and the whole address stays.
std::string_view without_zone(std::string_view address) { return address.substr(0, address.find('%')); }

bool is_method(SoupServerMessage *msg, const char *method) {
    return std::strcmp(soup_server_message_get_method(msg), method) == 0;
}

}  // namespace

unsigned host_header_status(const char *host, std::string_view ip, unsigned port) {
    // These characters would end or split the host part of the URI built below.
    if (!host || !*host || std::strpbrk(host, "@/?# \t")) return SOUP_STATUS_BAD_REQUEST;
    std::string uri = std::string("http://") + host;
    char *name = nullptr;
    gint given = -1;
    if (!g_uri_split_network(uri.c_str(), G_URI_FLAGS_NONE, nullptr, &name, &given, nullptr))
        return SOUP_STATUS_BAD_REQUEST;
    std::string given_ip(without_zone(name ? name : "")), own(without_zone(ip));
    // Without a port in the header `given` stays -1, which matches only a server on port 80.
    bool ours = g_ascii_strcasecmp(given_ip.c_str(), own.c_str()) == 0 &&
                (given == -1 ? port == 80 : static_cast<unsigned>(given) == port);
    g_free(name);
    return ours ? 0 : SOUP_STATUS_PRECONDITION_FAILED;
}

Verdict host_verdict(SoupServerMessage *msg, GUPnPContext *context) {
    const char *host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    return {host_header_status(host, gssdp_client_get_host_ip(GSSDP_CLIENT(context)), gupnp_context_get_port(context))};
}

Verdict path_verdict(SoupServerMessage *msg, const ServedPaths &paths) {
    const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
    std::string p = path ? path : "";
    // Other methods, such as GET, pass here whatever their path.
    if (is_method(msg, "POST") && !paths.control(p)) return {SOUP_STATUS_NOT_FOUND};
    if ((is_method(msg, "SUBSCRIBE") || is_method(msg, "UNSUBSCRIBE")) && !paths.event(p))
        return {SOUP_STATUS_PRECONDITION_FAILED};
    return {};
}

}  // namespace upnpd_host
