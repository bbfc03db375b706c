// Registering devices with the daemon and removing them.
#include "channel.h"

#include "upnpapimem/upnpapimem.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <time.h>

namespace {

constexpr const char *kModule = "registration.cpp";

// Replaces the element's text by its escaped copy; on a failed copy the
// element keeps its text.
void escape_element(stringlist *element, const char *chars) {
    char escaped[kMaxMessage];
    if (!QuoteSpecials(element->text, chars, escaped, sizeof escaped)) return;
    char *copy = slab_dstrdup(escaped, kModule, __LINE__);
    if (!copy) return;
    slab_cbcontext_free(element->text, kModule, __LINE__);
    element->text = copy;
}

// The list field: elements escaped for "#" and then ":", joined by "#".
char *join_list(stringlist *reg_list) {
    if (!reg_list) return nullptr;
    for (stringlist *element = reg_list; element; element = element->next) {
        escape_element(element, "#");
        escape_element(element, ":");
    }
    return stringlist_join(reg_list, "#");
}

void sleep_ms(int32_t ms) {
    timespec delay{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

}  // namespace

int upnpapi_add_device_common(const char *device_id, const char *reg_text, const char *reg_extra, stringlist *reg_list,
                              UpnpapiActionFunc action_func, void *app_context, int32_t retries, int32_t retry_delay_ms,
                              UpnpapiDevice **device_out, uint32_t reg_number) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device_id || !reg_text || !device_out) return UPNPAPI_ERR_PARAM;
    // The delay is slept as milliseconds times 1000 microseconds in 32 bits.
    if (retry_delay_ms < 0 || retry_delay_ms > INT32_MAX / 1000) return UPNPAPI_ERR_PARAM;

    // A longer identifier would be kept cut, where no duplicate check and no
    // message of the daemon could ever find it again.
    char identifier[kMaxMessage];
    if (!QuoteSpecials(device_id, ":", identifier, sizeof identifier) || std::strlen(identifier) >= kIdentifierSize)
        return UPNPAPI_ERR_PARAM;
    if (upnpapimem_find_device(identifier)) return UPNPAPI_ERR_FAILED;

    char *joined = join_list(reg_list);
    if (!reg_extra) reg_extra = "";
    UpnpapiDevice *device = nullptr;
    int created = upnpapimem_create_unique_device(identifier, reg_text, reg_extra, action_func, app_context, &device);
    if (created != 0) {
        if (joined) slab_cbcontext_free(joined, kModule, __LINE__);
        return UPNPAPI_ERR_FAILED;
    }

    char payload[kMaxMessage];
    std::snprintf(payload, sizeof payload, "%u:%s:%s:%s", reg_number, reg_text, reg_extra, joined ? joined : "");
    if (joined) slab_cbcontext_free(joined, kModule, __LINE__);

    if (retries < 0) {
        upnpapimem_destroy_device(device);
        return UPNPAPI_ERR_TIMEOUT;
    }
    for (int64_t attempt = 0; attempt <= retries; ++attempt) {
        int result = upnpapi_transact(device, "ADDDEV:%s:%u:%s", payload, nullptr);
        if (result == UPNPAPI_OK) {
            *device_out = device;
            return UPNPAPI_OK;
        }
        if (result != UPNPAPI_ERR_TIMEOUT) {
            upnpapimem_destroy_device(device);
            return result;
        }
        sleep_ms(retry_delay_ms);
    }
    upnpapimem_destroy_device(device);
    return UPNPAPI_ERR_TIMEOUT;
}

int upnpapi_remove_device(UpnpapiDevice *device) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device) return UPNPAPI_ERR_PARAM;
    int result = upnpapi_transact(device, "REMOVEDEV:%s:%u", nullptr, nullptr);
    if (upnpapimem_destroy_device(device) != UPNPAPI_OK) return UPNPAPI_ERR_FAILED;
    return result;
}
