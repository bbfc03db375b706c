// Setting and reading the state variables that the daemon keeps.
#include "channel.h"

#include <cstdio>
#include <strings.h>

namespace {

// The escaped text, or the empty field when it does not fit.
const char *escape_field(const char *text, char *buffer) {
    if (!text) return "";
    return QuoteSpecials(text, ":", buffer, kMaxMessage) ? buffer : "";
}

// The reply's value, when it answers for this service and variable.
void copy_value(const stringlist *values, const char *service, const char *variable, char *value_buf,
                uint32_t value_size) {
    // The size check keeps the subtraction below sound: a value_size of 0 would wrap to
    // 4294967295, and 1 would leave no room even for the NUL.
    if (!value_buf || value_size < 2 || !values || !service) return;
    // The list is read by position: service, variable, value. Names are compared without regard to
    // case, and on a mismatch or a short list value_buf keeps what it held.
    if (strcasecmp(values->text, service) != 0) return;
    const stringlist *name = values->next;
    if (!name || strcasecmp(name->text, variable) != 0) return;
    const stringlist *value = name->next;
    if (!value) return;
    // One byte less than the caller's size is used: a value_size of 16 stores at most 14
    // characters and the NUL, cutting longer values.
    std::snprintf(value_buf, value_size - 1, "%s", value->text);
}

}  // namespace

int upnpapi_set_var(UpnpapiDevice *device, const char *service, const char *variable, const char *new_value) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device || !variable || !new_value) return UPNPAPI_ERR_PARAM;
    char service_buf[kMaxMessage], variable_buf[kMaxMessage], value_buf[kMaxMessage], payload[kMaxMessage];
    // Each field needs its own buffer, since all three results are read in this one call. Service
    // "a:b" is escaped first, so its colon cannot shift the variable and value.
    std::snprintf(payload, sizeof payload, "%s:%s:%s", escape_field(service, service_buf),
                  escape_field(variable, variable_buf), escape_field(new_value, value_buf));
    return upnpapi_transact(device, "SETVAR:%s:%u:%s", payload, nullptr);
}

// The returned code is the request's verdict alone; UPNPAPI_OK does not prove that value_buf was
// written.
int upnpapi_get_var(UpnpapiDevice *device, const char *service, const char *variable, char *value_buf,
                    uint32_t value_size) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device || !variable) return UPNPAPI_ERR_PARAM;
    char service_buf[kMaxMessage], variable_buf[kMaxMessage], payload[kMaxMessage];
    std::snprintf(payload, sizeof payload, "%s:%s", escape_field(service, service_buf),
                  escape_field(variable, variable_buf));
    stringlist *values = nullptr;
    int result = upnpapi_transact(device, "GETVAR:%s:%u:%s", payload, &values);
    // Copied before the list is freed, because the value's text belongs to it. Without a reply
    // list the call does nothing.
    copy_value(values, service, variable, value_buf, value_size);
    stringlist_free(&values);
    return result;
}
