// The operations behind the exported C functions, and the request
// transaction they share: library codes, as include/upnpapi.h describes
// them.
#pragma once

#include "mirqutil.h"
#include "request_text.h"
#include "upnpapi.h"

#include <atomic>
#include <cstdint>

extern std::atomic<int> initialised;

// The application name of the running library, or null.
const char *upnpapi_app_name();

// One request to the daemon: "<keyword>:<identifier>:<number>", then
// ":<payload>" if the request has one; numbered, recorded, sent and waited
// for.
// A library code: the daemon's verdict (UPNPAPI_OK or UPNPAPI_ERR_FAILED),
// or why there is none (UPNPAPI_ERR_FAILED, _NOT_FOUND, _TOO_LONG, _SEND,
// _TIMEOUT).
int upnpapi_transact(UpnpapiDevice *device, const char *keyword, RequestText &request, stringlist **values_out);
// A receiver has begun, or ended, reading the daemon's replies; the end
// wakes every waiting request, which then returns UPNPAPI_ERR_TIMEOUT.
void upnpapi_replies_opened();
void upnpapi_replies_closed();

int upnpapi_init(const char *name);
int upnpapi_deinit();
int upnpapi_add_device_common(const char *device_id, const char *reg_text, const char *reg_extra, stringlist *reg_list,
                              UpnpapiActionFunc action_func, void *app_context, int32_t retries, int32_t retry_delay_ms,
                              UpnpapiDevice **device_out, uint32_t reg_number);
int upnpapi_remove_device(UpnpapiDevice *device);
int upnpapi_set_var(UpnpapiDevice *device, const char *service, const char *variable, const char *new_value);
int upnpapi_get_var(UpnpapiDevice *device, const char *service, const char *variable, char *value_buf,
                    uint32_t value_size);
int upnpapi_send_info(UpnpapiDevice *device, const char *info, int escape);
int upnpapi_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func);
int upnpapi_switch_action_secure(UpnpapiDevice *device, const char *service, const char *action, int32_t secure);
int upnpapi_switch_gena_event_secure(UpnpapiDevice *device, const char *event_var, int32_t secure);
int upnpapi_set_secure_param(UpnpapiDevice *device, const char *user, const char *password);
