// The library's C entry points, all in one place. No exception may cross
// into the application: one that escapes an operation reports a failure.
#include "api.h"

#include "url/url.h"

namespace {

// The closures capture the entry point's arguments by reference, which holds because the operation
// runs to its end before guarded returns. A code that the operation returns passes through
// unchanged.
template <typename Operation>
int guarded(Operation operation) noexcept {
    try {
        return operation();
    } catch (...) {
        return UPNPAPI_ERR_FAILED;
    }
}

}  // namespace

extern "C" {

// Starts are not counted: a second call while the library runs returns UPNPAPI_ERR_FAILED, and one
// UpnpapiDeinit ends it.
int UpnpapiInit(const char *name) {
    return guarded([&] { return upnpapi_init(name); });
}

int UpnpapiDeinit(void) {
    return guarded([] { return upnpapi_deinit(); });
}

// Registers with number 0 and no list, so the payload is "0:text:extra:" with its last field
// empty. The call blocks: with retries 2 it makes up to three attempts, sleeping retry_delay_ms
// after each one that times out.
int UpnpapiAddDevice(const char *device_id, const char *reg_text, const char *reg_extra, UpnpapiActionFunc action_func,
                     void *app_context, int32_t retries, int32_t retry_delay_ms, UpnpapiDevice **device_out) {
    return guarded([&] {
        return upnpapi_add_device_common(device_id, reg_text, reg_extra, nullptr, action_func, app_context, retries,
                                         retry_delay_ms, device_out, 0);
    });
}

int UpnpapiAddDeviceEx(const char *device_id, const char *reg_text, const char *reg_extra,
                       UpnpapiActionFunc action_func, void *app_context, int32_t retries, int32_t retry_delay_ms,
                       UpnpapiDevice **device_out, uint32_t reg_number) {
    return guarded([&] {
        return upnpapi_add_device_common(device_id, reg_text, reg_extra, nullptr, action_func, app_context, retries,
                                         retry_delay_ms, device_out, reg_number);
    });
}

// The list is changed in place: an element's text may be freed and replaced by an escaped copy, so
// the texts must come from the slab allocator and pointers to them must not be kept across the
// call.
int UpnpapiAddDeviceEx2(const char *device_id, const char *reg_text, const char *reg_extra, struct stringlist *reg_list,
                        UpnpapiActionFunc action_func, void *app_context, int32_t retries, int32_t retry_delay_ms,
                        UpnpapiDevice **device_out, uint32_t reg_number) {
    return guarded([&] {
        return upnpapi_add_device_common(device_id, reg_text, reg_extra, reg_list, action_func, app_context, retries,
                                         retry_delay_ms, device_out, reg_number);
    });
}

// The record is destroyed even when the daemon refuses or does not answer, so a failure code from
// the request does not leave the device usable.
int UpnpapiRemoveDevice(UpnpapiDevice *device) {
    return guarded([&] { return upnpapi_remove_device(device); });
}

int UpnpapiSetVar(UpnpapiDevice *device, const char *service, const char *variable, const char *new_value) {
    return guarded([&] { return upnpapi_set_var(device, service, variable, new_value); });
}

int UpnpapiGetVar(UpnpapiDevice *device, const char *service, const char *variable, char *value_buf,
                  uint32_t value_size) {
    return guarded([&] { return upnpapi_get_var(device, service, variable, value_buf, value_size); });
}

// The 1 has the text escaped as a single field. The secure-switch functions take the same path
// with 0, since their fields are escaped before they are joined.
int UpnpapiSetInfo(UpnpapiDevice *device, const char *info) {
    return guarded([&] { return upnpapi_send_info(device, info, 1); });
}

int UpnpapiSetInfocbFunc(UpnpapiDevice *device, UpnpapiInfoFunc info_func) {
    return guarded([&] { return upnpapi_set_info_callback(device, info_func); });
}

int UpnpapiSwitchActionSecure(UpnpapiDevice *device, const char *service, const char *action, int32_t secure) {
    return guarded([&] { return upnpapi_switch_action_secure(device, service, action, secure); });
}

int UpnpapiSwitchGenaEventSecure(UpnpapiDevice *device, const char *event_var, int32_t secure) {
    return guarded([&] { return upnpapi_switch_gena_event_secure(device, event_var, secure); });
}

int UpnpapiSetSecureParam(UpnpapiDevice *device, const char *user, const char *password) {
    return guarded([&] { return upnpapi_set_secure_param(device, user, password); });
}

// kFlagNotStored is cleared from the caller's flags and the other bits pass unchanged. The
// application name is null until UpnpapiInit has stored one.
int UpnpapiInitURLSupport(const char *user, const char *password, uint32_t flags) {
    return guarded([&] { return upnpapiurl_start(upnpapi_app_name(), user, password, flags & ~kFlagNotStored); });
}

int UpnpapiCreateFullURL(const char *path, const char *address, int secure, char *buffer, uint32_t buffer_size) {
    return guarded([&] { return upnpapiurl_create_full_url(path, address, secure, buffer, buffer_size); });
}

int UpnpapiSetDataForURL(const char *url_text, const void *data, uint32_t size, uint32_t flags) {
    return guarded([&] { return upnpapiurl_set_data(url_text, data, size, flags); });
}

// Here size comes before length, the reverse of get_websrv_urlcontent.
int UpnpapiGetDataFromURL(const char *url_text, void *buffer, uint32_t size, uint32_t *length) {
    return guarded([&] { return upnpapiurl_get_data(url_text, buffer, size, length); });
}

}  // extern "C"
