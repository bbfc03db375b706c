#include "soap_guard.h"

#include <cstring>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <regex>
#include <string>

namespace upnpd_host {

namespace {

// Built on first use: a regex constructed before main could throw uncaught.
bool is_control_path(const char *path) {
    static const std::regex pattern("/d[0-9]+/s[0-9]+/control");
    return std::regex_match(path, pattern);
}

xmlNode *element(xmlNode *first, const char *name) {
    for (xmlNode *n = first; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0) return n;
    return nullptr;
}

// Whether the body holds Envelope/Body/<action>, where GUPnP looks for it.
bool names_its_action(SoupMessageBody *body, const std::string &action) {
    if (!body->data || body->length > 1024 * 1024) return false;
    xmlDoc *doc = xmlReadMemory(body->data, static_cast<int>(body->length), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlNode *envelope = element(doc->children, "Envelope");
    xmlNode *b = envelope ? element(envelope->children, "Body") : nullptr;
    bool found = b && element(b->children, action.c_str());
    xmlFreeDoc(doc);
    return found;
}

void on_request_read(SoupServer *, SoupServerMessage *msg, gpointer) {
    if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0) return;
    const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (!path || !is_control_path(path)) return;
    const char *header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SOAPAction");
    const char *hash = header ? std::strchr(header, '#') : nullptr;
    if (!hash) return;  // GUPnP refuses that before it parses anything
    std::string action(hash + 1);
    if (auto quote = action.rfind('"'); quote != std::string::npos) action.erase(quote);
    if (!names_its_action(soup_server_message_get_request_body(msg), action))
        soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, "Malformed SOAP request");
}

}  // namespace

void guard_soap_requests(GUPnPContext *context) {
    g_signal_connect(gupnp_context_get_server(context), "request-read", G_CALLBACK(on_request_read), nullptr);
}

}  // namespace upnpd_host
