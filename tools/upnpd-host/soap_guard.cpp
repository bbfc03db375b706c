/*
 * Screens POSTs to the control paths on offer by looking into the body for the action that the
 * SOAPAction header names. It hangs on the server's request-read signal, when the whole body is
 * there, and refuses by setting a status; a request that passes is left as it was. The ServedPaths
 * is borrowed, so it must outlive the signal connection.
 */
#include "soap_guard.h"

#include "served_paths.h"
#include "upnp_xml.h"

#include <cstring>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <string>

namespace upnpd_host {

namespace {

// Searches `first` and its later siblings, not their children. libxml2 keeps a declared prefix out
// of `name`, so s:Envelope is found as "Envelope".
xmlNode *element(xmlNode *first, const char *name) {
    for (xmlNode *n = first; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0) return n;
    return nullptr;
}

// Whether the body holds Envelope/Body/<action>, where GUPnP looks for it,
// and no DTD, whose entities GUPnP's parser would expand.
bool names_its_action(SoupMessageBody *body, const std::string &action) {
    if (!body->data) return false;
    std::string error;
    XmlDoc doc = read_upnp_xml(std::string_view(body->data, static_cast<std::size_t>(body->length)), error);
    if (!doc) return false;
    xmlNode *envelope = element(doc->children, "Envelope");
    xmlNode *b = envelope ? element(envelope->children, "Body") : nullptr;
    return b && element(b->children, action.c_str());
}

void on_request_read(SoupServer *, SoupServerMessage *msg, gpointer data) {
    if (soup_server_message_get_status(msg) != 0 || std::strcmp(soup_server_message_get_method(msg), "POST") != 0)
        return;
    const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (!path || !static_cast<const ServedPaths *>(data)->control(path)) return;
    const char *header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SOAPAction");
    const char *hash = header ? std::strchr(header, '#') : nullptr;
    if (!hash) return;  // GUPnP refuses that before it parses anything
    // A quoted header ending in #Play" leaves Play" here, and the cut at the last quote makes it
    // Play; without a quote the rest is taken whole.
    std::string action(hash + 1);
    if (auto quote = action.rfind('"'); quote != std::string::npos) action.erase(quote);
    if (!names_its_action(soup_server_message_get_request_body(msg), action))
        soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, "Malformed SOAP request");
}

}  // namespace

void guard_soap_requests(GUPnPContext *context, const ServedPaths &paths) {
    g_signal_connect(gupnp_context_get_server(context), "request-read", G_CALLBACK(on_request_read),
                     const_cast<ServedPaths *>(&paths));
}

}  // namespace upnpd_host
