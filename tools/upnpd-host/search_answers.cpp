#include "search_answers.h"

#include <cstring>
#include <libgupnp/gupnp.h>

namespace upnpd_host {

namespace {

// An answer's bytes besides its LOCATION, USN, SERVER and ST values: the
// header names, Ext, Cache-Control, Date and the UPnP 1.1 headers GSSDP
// adds (BOOTID.UPNP.ORG, CONFIGID.UPNP.ORG).
constexpr std::size_t kAnswerFrame = 200;

// GSSDP's version of a target: the number after the last ':' of a URN.
const char *version_of(const char *target) {
    if (std::strncmp(target, "urn:", 4) != 0) return nullptr;
    const char *v = std::strrchr(target, ':') + 1;
    return g_regex_match_simple("^[0-9]+$", v, GRegexCompileFlags(0), GRegexMatchFlags(0)) ? v : nullptr;
}

// GSSDP matches a search to a resource with the resource's target as an
// unanchored pattern, its version made "any number".
std::shared_ptr<GRegex> pattern_of(const std::string &target) {
    std::string pattern = target;
    if (const char *v = version_of(target.c_str())) pattern = target.substr(0, v - target.c_str()) + "[0-9]+$";
    GRegex *regex = g_regex_new(pattern.c_str(), GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr);
    return regex ? std::shared_ptr<GRegex>(regex, g_regex_unref) : nullptr;
}

}  // namespace

// NOLINTNEXTLINE(misc-no-recursion): as deep as the description, which the daemon bounds
void SearchAnswers::add_device(GUPnPDeviceInfo *device, std::vector<Resource> &resources) {
    const char *udn = gupnp_device_info_get_udn(device);
    const char *type = gupnp_device_info_get_device_type(device);
    if (!udn || !type) return;
    auto add = [&](const std::string &target, const std::string &usn) {
        const char *v = version_of(target.c_str());
        if (auto pattern = pattern_of(target))
            resources.push_back({target, usn, v ? unsigned(std::strtoul(v, nullptr, 10)) : 0u, pattern});
    };
    add(udn, udn);
    add(type, std::string(udn) + "::" + type);
    GList *types = gupnp_device_info_list_service_types(device);
    for (GList *t = types; t; t = t->next)
        add(static_cast<char *>(t->data), std::string(udn) + "::" + static_cast<char *>(t->data));
    g_list_free_full(types, g_free);
    GList *devices = gupnp_device_info_list_devices(device);
    for (GList *d = devices; d; d = d->next) add_device(GUPNP_DEVICE_INFO(d->data), resources);
    g_list_free_full(devices, g_object_unref);
}

void SearchAnswers::add(GUPnPRootDevice *root) {
    auto *info = GUPNP_DEVICE_INFO(root);
    Root r{GSSDP_CLIENT(gupnp_device_info_get_context(info)), gupnp_device_info_get_location(info), {}};
    if (const char *udn = gupnp_device_info_get_udn(info))
        r.resources.push_back(
            {"upnp:rootdevice", std::string(udn) + "::upnp:rootdevice", 0, pattern_of("upnp:rootdevice")});
    add_device(info, r.resources);
    roots_[root] = std::move(r);
}

void SearchAnswers::remove(GUPnPRootDevice *root) { roots_.erase(root); }

std::size_t SearchAnswers::bytes(GSSDPClient *client, const char *target) const {
    bool all = std::strcmp(target, "ssdp:all") == 0;
    const char *v = version_of(target);
    unsigned version = v ? unsigned(std::strtoul(v, nullptr, 10)) : 0;
    std::size_t server = std::strlen(gssdp_client_get_server_id(client)), sum = 0, asked = std::strlen(target);
    for (const auto &[_, root] : roots_) {
        if (root.client != client) continue;
        for (const Resource &r : root.resources) {
            if (!all && !(g_regex_match(r.pattern.get(), target, GRegexMatchFlags(0), nullptr) && version <= r.version))
                continue;
            // The answer names the target asked for, in its ST and USN.
            std::size_t st = all ? r.target.size() : asked;
            sum += kAnswerFrame + root.location.size() + server + st + (r.usn.size() - r.target.size() + st);
        }
    }
    return sum;
}

}  // namespace upnpd_host
