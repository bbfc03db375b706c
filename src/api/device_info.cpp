// Info texts and security settings for a device, and its info callback.
#include "api.h"

#include "registry/registry.h"
#include "wire/message_text.h"

namespace {

// A text too long once escaped could not have gone into one datagram; the
// initialised test still comes first, as for every other request.
int too_long() { return initialised.load() ? UPNPAPI_ERR_TOO_LONG : UPNPAPI_ERR_NOT_INIT; }

// An info text built whole, as upnpapi_send_info sends one.
int send_info(UpnpapiDevice *device, RequestText &request) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    return upnpapi_transact(device, keyword::kSetInfo, request, nullptr);
}

}  // namespace

int upnpapi_send_info(UpnpapiDevice *device, const char *info, int escape_text) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device || !info) return UPNPAPI_ERR_FAILED;
    RequestText request;
    if (!(escape_text ? request.append_escaped(info) : request.append(info))) return UPNPAPI_ERR_TOO_LONG;
    return upnpapi_transact(device, keyword::kSetInfo, request, nullptr);
}

int upnpapi_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device) return UPNPAPI_ERR_PARAM;
    return registry_set_info_callback(device, info_func) == RegistryStatus::Done ? UPNPAPI_OK : UPNPAPI_ERR_NOT_FOUND;
}

int upnpapi_switch_action_secure(UpnpapiDevice *device, const char *service, const char *action, int32_t secure) {
    if (!device || !action || !*action) return UPNPAPI_ERR_PARAM;
    RequestText request;
    if (!(request.append("SETSECACT:") && request.append_escaped(service) && request.append(":") &&
          request.append_escaped(action) && request.append(":") && request.append_number(secure)))
        return too_long();
    return send_info(device, request);
}

int upnpapi_switch_gena_event_secure(UpnpapiDevice *device, const char *event_var, int32_t secure) {
    if (!device) return UPNPAPI_ERR_PARAM;
    RequestText request;
    if (!(request.append("SETSECEVENTVAR:") && request.append_escaped(event_var) && request.append(":") &&
          request.append_number(secure)))
        return too_long();
    return send_info(device, request);
}

int upnpapi_set_secure_param(UpnpapiDevice *device, const char *user, const char *password) {
    if (!device) return UPNPAPI_ERR_PARAM;
    RequestText request;
    if (!(request.append("SETAUTH:") && request.append_escaped(user) && request.append(":") &&
          request.append_escaped(password)))
        return too_long();
    return send_info(device, request);
}
