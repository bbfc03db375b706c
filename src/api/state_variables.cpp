// Setting and reading the state variables that the daemon keeps.
#include "api.h"

#include "wire/message_text.h"

#include <cstdio>
#include <strings.h>

namespace {

// The reply's value, when it answers for this variable and for this
// service (any service when none was named), cut to value_size - 1
// characters.
void copy_value(const stringlist *values, const char *service, const char *variable, char *value_buf,
                uint32_t value_size) {
    // Each early return leaves value_buf as it was.
    if (!value_buf || value_size == 0 || !values) return;
    if (service && strcasecmp(values->text, service) != 0) return;
    // The list runs service, variable, value, in the order in which the receiver appended the
    // reply's fields.
    const stringlist *name = values->next;
    if (!name || strcasecmp(name->text, variable) != 0) return;
    const stringlist *value = name->next;
    if (!value) return;
    // The result is terminated even when cut: "12345" with a value_size of 4 becomes "123".
    std::snprintf(value_buf, value_size, "%s", value->text);
}

}  // namespace

int upnpapi_set_var(UpnpapiDevice *device, const char *service, const char *variable, const char *new_value) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device || !variable || !new_value) return UPNPAPI_ERR_PARAM;
    RequestText request;
    // A null service appends nothing but keeps its separator, so variable "Volume" and value "5"
    // give ":Volume:5" and the fields keep their places. The separators go in unescaped, the
    // fields escaped.
    if (!(request.append_escaped(service) && request.append(":") && request.append_escaped(variable) &&
          request.append(":") && request.append_escaped(new_value)))
        return UPNPAPI_ERR_TOO_LONG;
    return upnpapi_transact(device, keyword::kSetVar, request, nullptr);
}

int upnpapi_get_var(UpnpapiDevice *device, const char *service, const char *variable, char *value_buf,
                    uint32_t value_size) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device || !variable) return UPNPAPI_ERR_PARAM;
    RequestText request;
    if (!(request.append_escaped(service) && request.append(":") && request.append_escaped(variable)))
        return UPNPAPI_ERR_TOO_LONG;
    stringlist *values = nullptr;
    int result = upnpapi_transact(device, keyword::kGetVar, request, &values);
    // The result is not consulted here: a list whose names match is enough for the copy.
    copy_value(values, service, variable, value_buf, value_size);
    // Freed only now, since copy_value reads the texts inside the list.
    stringlist_free(&values);
    return result;
}
