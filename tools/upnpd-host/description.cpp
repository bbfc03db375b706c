/*
 * Reads UPnP device descriptions and SCPDs with libxml2 into plain structs, and edits a
 * description's tree before writing it out again. rewrite_description() settles the base URL, then
 * lets a Walk recurse from the root device through the embedded ones, checking and collecting each
 * service and replacing its URLs in the same pass. The text is produced last, so that it carries
 * those edits. Both entry points return nullopt and fill `error` on the first problem, and drop
 * what was gathered until then. The node pointers passed around belong to the XmlDoc and are valid
 * only while it lives.
 */
#include "description.h"

#include "upnp_xml.h"

#include <cstring>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <set>

namespace upnpd_host {

namespace {

constexpr std::size_t kMaxServices = 64;
// The root device is depth 0, so depth 8 still passes and depth 9 is refused.
constexpr int kMaxDepth = 8;
// Of a UDN or serviceId that names a path segment: three times as long
// escaped, still a file name.
constexpr std::size_t kMaxName = 80;

bool named(const xmlNode *n, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Looks at direct children only and takes the first match. A null parent gives null, so lookups
// can be chained without a check at each step.
xmlNode *child(xmlNode *parent, const char *name) {
    for (xmlNode *n = parent ? parent->children : nullptr; n; n = n->next)
        if (named(n, name)) return n;
    return nullptr;
}

// A null parent gives an empty list, so a device without a serviceList or deviceList simply has
// none to visit.
std::vector<xmlNode *> children(xmlNode *parent, const char *name) {
    std::vector<xmlNode *> out;
    for (xmlNode *n = parent ? parent->children : nullptr; n; n = n->next)
        if (named(n, name)) out.push_back(n);
    return out;
}

// A missing element, an empty one and one of blanks alone all come back as "", so callers test for
// a required value with empty().
std::string text(xmlNode *n) {
    if (!n) return {};
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    std::size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string child_text(xmlNode *parent, const char *name) { return text(child(parent, name)); }

// Creates the element when it is missing, in the parent's namespace. libxml2 reads entity
// references in the content it is given, so `value` must hold no bare '&' or '<'; paths built from
// segment() have neither.
void set_child(xmlNode *parent, const char *name, const std::string &value) {
    xmlNode *n = child(parent, name);
    if (!n) n = xmlNewChild(parent, parent->ns, reinterpret_cast<const xmlChar *>(name), nullptr);
    xmlNodeSetContent(n, reinterpret_cast<const xmlChar *>(value.c_str()));
}

// A UDN or serviceId as one path segment, also a file name: letters,
// digits, '-' and ':' stay, every other byte becomes _XX. Never "." or
// "..", never a '/', and two names never share a segment.
std::string segment(const std::string &name) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 0x7F gives an index from 8 to 15 for the high digit and not a
    // negative one.
    for (unsigned char c : name) {
        if (g_ascii_isalnum(c) || c == '-' || c == ':') {
            out += static_cast<char>(c);
        } else {
            // The underscore is itself escaped, which keeps the mapping unique: "a.b" becomes
            // "a_2Eb", while a literal "a_2Eb" becomes "a_5F2Eb".
            out += '_';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> resolve(const std::string &base, const std::string &ref) {
    GError *err = nullptr;
    char *s = g_uri_resolve_relative(base.c_str(), ref.c_str(), G_URI_FLAGS_NONE, &err);
    if (!s) {
        g_clear_error(&err);
        return std::nullopt;
    }
    std::string out = s;
    g_free(s);
    if (out.rfind("http://", 0) != 0 && out.rfind("https://", 0) != 0) return std::nullopt;
    return out;
}

// State shared by the whole recursion. The two sets span all devices, so a UDN or serviceId may
// occur only once in the entire description. A false from any level ends the walk at once, with
// `error` set and `out` only partly filled.
struct Walk {
    std::string base;
    Description &out;
    std::set<std::string> udns, ids;
    std::string &error;

    // A device's own services come before those of its embedded devices, so `out.services` is in
    // depth-first order.
    bool device(xmlNode *dev, int depth) {  // NOLINT(misc-no-recursion): at most kMaxDepth levels
        if (depth > kMaxDepth) return fail("devices nested deeper than " + std::to_string(kMaxDepth));
        std::string udn = child_text(dev, "UDN");
        if (udn.empty()) return fail("a device without a UDN");
        if (!udns.insert(udn).second) return fail("the UDN " + udn + " appears twice");
        if (child_text(dev, "deviceType").empty()) return fail("the device " + udn + " has no deviceType");
        if (depth == 0) out.udn = udn;
        for (xmlNode *s : children(child(dev, "serviceList"), "service"))
            if (!service(s, udn)) return false;
        // NOLINTNEXTLINE(readability-use-anyofallof): reads as the loop over the services
        for (xmlNode *d : children(child(dev, "deviceList"), "device"))
            if (!device(d, depth + 1)) return false;
        return true;
    }

    bool service(xmlNode *s, const std::string &udn) {
        // Counted over all devices together: the 64th service is accepted, the 65th refused.
        if (out.services.size() >= kMaxServices) return fail("more than " + std::to_string(kMaxServices) + " services");
        ServiceDescription d;
        d.udn = udn;
        d.type = child_text(s, "serviceType");
        d.id = child_text(s, "serviceId");
        if (d.type.empty() || d.id.empty()) return fail("a service of " + udn + " without serviceType or serviceId");
        if (!ids.insert(d.id).second) return fail("the serviceId " + d.id + " appears twice");
        // Measured before escaping; 80 bytes can grow to 240, below the usual limit of 255 for a
        // file name.
        if (udn.size() > kMaxName || d.id.size() > kMaxName)
            return fail("a UDN or serviceId longer than " + std::to_string(kMaxName) + " bytes");
        // Must be read before set_child() below overwrites SCPDURL with the local path.
        auto scpd = resolve(base, child_text(s, "SCPDURL"));
        if (!scpd || child_text(s, "SCPDURL").empty()) return fail("the service " + d.id + " has no usable SCPDURL");
        d.scpd_url = *scpd;
        // The UDN "uuid:a.b" with the serviceId "urn:x:S1" gives "uuid:a_2Eb/urn:x:S1".
        d.local_dir = segment(udn) + "/" + segment(d.id);
        set_child(s, "SCPDURL", "/" + d.local_dir + "/scpd.xml");
        set_child(s, "controlURL", "/" + d.local_dir + "/control");
        set_child(s, "eventSubURL", "/" + d.local_dir + "/event");
        out.services.push_back(std::move(d));
        return true;
    }

    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
};

}  // namespace

// The pointer goes into `actions` and is good only while that vector is neither changed nor
// destroyed. Of two actions with one name the first is found.
const ScpdAction *Scpd::action(std::string_view name) const {
    for (const ScpdAction &a : actions)
        if (a.name == name) return &a;
    return nullptr;
}

bool Scpd::evented(std::string_view variable) const {
    for (const ScpdVariable &v : variables)
        if (v.name == variable) return v.evented;
    return false;
}

std::optional<Scpd> parse_scpd(std::string_view xml, std::string &error) {
    XmlDoc doc = read_upnp_xml(xml, error);
    if (!doc) return std::nullopt;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!named(root, "scpd")) {
        error = "not an SCPD (no <scpd> element)";
        return std::nullopt;
    }
    Scpd scpd;
    for (xmlNode *a : children(child(root, "actionList"), "action")) {
        ScpdAction action{child_text(a, "name"), {}};
        if (action.name.empty()) {
            error = "an action without a name";
            return std::nullopt;
        }
        // Any direction other than exactly "out", a missing one included, counts as an input.
        for (xmlNode *arg : children(child(a, "argumentList"), "argument"))
            action.arguments.push_back({child_text(arg, "name"), child_text(arg, "relatedStateVariable"),
                                        child_text(arg, "direction") != "out"});
        scpd.actions.push_back(std::move(action));
    }
    for (xmlNode *v : children(child(root, "serviceStateTable"), "stateVariable")) {
        xmlChar *ev = xmlGetProp(v, reinterpret_cast<const xmlChar *>("sendEvents"));
        bool evented = ev && g_ascii_strcasecmp(reinterpret_cast<const char *>(ev), "yes") == 0;
        xmlFree(ev);
        scpd.variables.push_back({child_text(v, "name"), evented});
    }
    scpd.xml = write_xml(doc.get());
    if (scpd.xml.empty()) {
        error = "the SCPD cannot be written";
        return std::nullopt;
    }
    return scpd;
}

std::optional<Description> rewrite_description(std::string_view xml, const std::string &url, std::string &error) {
    XmlDoc doc = read_upnp_xml(xml, error);
    if (!doc) return std::nullopt;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!named(root, "root")) {
        error = "not a device description (no <root> element)";
        return std::nullopt;
    }
    xmlNode *device = child(root, "device");
    if (!device) {
        error = "no <device> element";
        return std::nullopt;
    }
    Description out;
    std::string base = url;
    if (xmlNode *url_base = child(root, "URLBase")) {
        // URLBase may itself be relative to `url`. If it does not resolve to an HTTP URL, the base
        // stays `url`.
        if (auto b = resolve(url, text(url_base))) base = *b;
        // xmlFreeNode() does not detach the node, so without the unlink the tree would keep a
        // dangling pointer.
        xmlUnlinkNode(url_base);
        xmlFreeNode(url_base);
    }
    Walk walk{base, out, {}, {}, error};
    if (!walk.device(device, 0)) return std::nullopt;
    out.xml = write_xml(doc.get());
    if (out.xml.empty()) {
        error = "the description cannot be written";
        return std::nullopt;
    }
    return out;
}

}  // namespace upnpd_host
