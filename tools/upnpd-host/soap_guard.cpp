#include "soap_guard.h"

#include "served_paths.h"
#include "upnp_xml.h"

#include <cstring>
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

}  // namespace

Verdict soap_verdict(SoupServerMessage *msg, const ServedPaths &paths) {
    if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0) return {};
    const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (!path || !paths.control(path)) return {};
    const char *header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SOAPAction");
    const char *hash = header ? std::strchr(header, '#') : nullptr;
    if (!hash) return {};  // GUPnP refuses that before it parses anything
    std::string action(hash + 1);
    if (auto quote = action.rfind('"'); quote != std::string::npos) action.erase(quote);
    if (!names_its_action(soup_server_message_get_request_body(msg), action))
        return {SOUP_STATUS_BAD_REQUEST, "Malformed SOAP request"};
    return {};
}

}  // namespace upnpd_host
