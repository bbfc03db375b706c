// Info texts and security settings for a device, and its info callback.
#include "api.h"

#include "registry/registry.h"
#include "wire/message_text.h"

#include <cstdio>

namespace {

// A text too long once escaped could not have gone into one datagram; the
// initialised test still comes first, as for every other request.
int too_long() { return initialised.load() ? UPNPAPI_ERR_TOO_LONG : UPNPAPI_ERR_NOT_INIT; }

// Whether a formatted text came out whole: a cut one would lose its end.
bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

}  // namespace

int upnpapi_send_info(UpnpapiDevice *device, const char *info, int escape_text) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device || !info) return UPNPAPI_ERR_FAILED;
    char escaped[kMaxMessage];
    if (escape_text && !(info = wire_escape_field(info, escaped))) return UPNPAPI_ERR_TOO_LONG;
    return upnpapi_transact(device, keyword::kSetInfo, info, nullptr);
}

int upnpapi_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device) return UPNPAPI_ERR_PARAM;
    return registry_set_info_callback(device, info_func) == RegistryStatus::Done ? UPNPAPI_OK : UPNPAPI_ERR_NOT_FOUND;
}

int upnpapi_switch_action_secure(UpnpapiDevice *device, const char *service, const char *action, int32_t secure) {
    if (!device || !action || !*action) return UPNPAPI_ERR_PARAM;
    char service_buf[kMaxMessage], action_buf[kMaxMessage], info[kMaxMessage];
    const char *s = wire_escape_field(service, service_buf), *a = wire_escape_field(action, action_buf);
    if (!s || !a) return too_long();
    if (!fits(std::snprintf(info, sizeof info, "SETSECACT:%s:%s:%d", s, a, secure), sizeof info)) return too_long();
    return upnpapi_send_info(device, info, 0);
}

int upnpapi_switch_gena_event_secure(UpnpapiDevice *device, const char *event_var, int32_t secure) {
    if (!device) return UPNPAPI_ERR_PARAM;
    char var_buf[kMaxMessage], info[kMaxMessage];
    const char *v = wire_escape_field(event_var, var_buf);
    if (!v) return too_long();
    if (!fits(std::snprintf(info, sizeof info, "SETSECEVENTVAR:%s:%d", v, secure), sizeof info)) return too_long();
    return upnpapi_send_info(device, info, 0);
}

int upnpapi_set_secure_param(UpnpapiDevice *device, const char *user, const char *password) {
    if (!device) return UPNPAPI_ERR_PARAM;
    char user_buf[kMaxMessage], password_buf[kMaxMessage], info[kMaxMessage];
    const char *u = wire_escape_field(user, user_buf), *p = wire_escape_field(password, password_buf);
    if (!u || !p) return too_long();
    if (!fits(std::snprintf(info, sizeof info, "SETAUTH:%s:%s", u, p), sizeof info)) return too_long();
    return upnpapi_send_info(device, info, 0);
}
