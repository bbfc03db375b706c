// Info texts and security settings for a device, and its info callback.
#include "channel.h"

#include "upnpapimem/upnpapimem.h"

#include <cstdio>

namespace {

// The escaped text, the text itself when no copy fits, "" for null.
const char *escape_or_self(const char *text, char *buffer) {
    if (!text) return "";
    return QuoteSpecials(text, ":", buffer, kMaxMessage) ? buffer : text;
}

}  // namespace

// The three security setters below end here, so this is where their initialisation check happens.
// A nonzero escape makes the whole text one field by escaping its ':'; zero is for texts whose
// colons already separate fields.
int upnpapi_send_info(UpnpapiDevice *device, const char *info, int escape) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device || !info) return UPNPAPI_ERR_FAILED;
    char escaped[kMaxMessage];
    // From here info may point into this frame's buffer, which therefore has to stay in scope
    // until the request returns.
    if (escape) info = escape_or_self(info, escaped);
    return upnpapi_transact(device, "SETINFOP:%s:%u:%s", info, nullptr);
}

// Nothing is sent to the daemon. The dispatcher reads the callback when it takes a message off the
// queue, so a change also applies to messages already waiting.
int upnpapi_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device) return UPNPAPI_ERR_PARAM;
    return upnpapimem_set_info_callback(device, info_func);
}

// A null service is accepted and becomes an empty field: action "Play" with secure 1 gives
// "SETSECACT::Play:1".
int upnpapi_switch_action_secure(UpnpapiDevice *device, const char *service, const char *action,
                                 int32_t secure) {
    if (!device || !action || !*action) return UPNPAPI_ERR_PARAM;
    char service_buf[kMaxMessage], action_buf[kMaxMessage], info[kMaxMessage];
    std::snprintf(info, sizeof info, "SETSECACT:%s:%s:%d", escape_or_self(service, service_buf),
                  escape_or_self(action, action_buf), secure);
    // Escape is 0 because the names were escaped one by one above; escaping again would also hit
    // the separators.
    return upnpapi_send_info(device, info, 0);
}

int upnpapi_switch_gena_event_secure(UpnpapiDevice *device, const char *event_var, int32_t secure) {
    if (!device) return UPNPAPI_ERR_PARAM;
    char var_buf[kMaxMessage], info[kMaxMessage];
    std::snprintf(info, sizeof info, "SETSECEVENTVAR:%s:%d", escape_or_self(event_var, var_buf), secure);
    return upnpapi_send_info(device, info, 0);
}

// A null user or password is sent as an empty field, so two nulls give "SETAUTH::".
int upnpapi_set_secure_param(UpnpapiDevice *device, const char *user, const char *password) {
    if (!device) return UPNPAPI_ERR_PARAM;
    char user_buf[kMaxMessage], password_buf[kMaxMessage], info[kMaxMessage];
    std::snprintf(info, sizeof info, "SETAUTH:%s:%s", escape_or_self(user, user_buf),
                  escape_or_self(password, password_buf));
    return upnpapi_send_info(device, info, 0);
}
