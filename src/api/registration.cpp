// Registering devices with the daemon and removing them.
#include "api.h"

#include "registry/registry.h"
#include "wire/message_text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <time.h>

namespace {

constexpr const char *kModule = "registration.cpp";

// Replaces the element's text by its escaped copy (twice its length at
// most); without memory the element keeps its text.
void escape_element(stringlist *element, const char *chars) {
    const size_t size = 2 * std::strlen(element->text) + 1;
    auto *copy = static_cast<char *>(slab_dcalloc(1, size, kModule, __LINE__));
    if (!copy) return;
    QuoteSpecials(element->text, chars, copy, size);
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

// The escaped identifier cut to what a record keeps, so that the duplicate
// check, the record and every message carry the same text (a UDN does not
// fit whole). A cut never splits an escape: a lone backslash at the end
// would escape the separator that follows it in a message.
// The escaped form of a text, and of its first characters, would fit into
// one message.
bool escapes_into_message(const char *text) {
    size_t length = 0;
    for (const char *c = text; *c; ++c) length += *c == ':' || *c == '\\' ? 2 : 1;
    return length < kMaxMessage;
}

void cut_identifier(char *identifier) {
    size_t end = 0;
    while (identifier[end]) {
        const size_t next = end + (identifier[end] == '\\' && identifier[end + 1] ? 2 : 1);
        if (next > kIdentifierSize - 1) break;
        end = next;
    }
    identifier[end] = '\0';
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
    // The delay is slept as milliseconds times 1000 microseconds in 32 bits;
    // a negative one means no delay.
    if (retry_delay_ms > INT32_MAX / 1000) return UPNPAPI_ERR_PARAM;
    retry_delay_ms = std::max(retry_delay_ms, 0);

    // Only the first characters make the identifier; each at most doubles.
    if (!escapes_into_message(device_id)) return UPNPAPI_ERR_PARAM;
    char head[kIdentifierSize], identifier[2 * kIdentifierSize];
    std::snprintf(head, sizeof head, "%s", device_id);
    QuoteSpecials(head, ":", identifier, sizeof identifier);
    cut_identifier(identifier);
    if (registry_find_device(identifier)) return UPNPAPI_ERR_FAILED;

    char *joined = join_list(reg_list);
    if (!reg_extra) reg_extra = "";
    UpnpapiDevice *device = nullptr;
    if (registry_create_device(identifier, reg_text, reg_extra, action_func, app_context, &device) !=
        RegistryStatus::Done) {
        if (joined) slab_cbcontext_free(joined, kModule, __LINE__);
        return UPNPAPI_ERR_FAILED;
    }

    // A payload that does not fit makes the request too long to send.
    RequestText request;
    request.append_number(reg_number);
    for (const char *field : {reg_text, reg_extra, static_cast<const char *>(joined)}) {
        request.append(":");
        request.append(field);
    }
    if (joined) slab_cbcontext_free(joined, kModule, __LINE__);

    if (retries < 0) {
        registry_destroy_device(device);
        return UPNPAPI_ERR_TIMEOUT;
    }
    for (int64_t attempt = 0; attempt <= retries; ++attempt) {
        int result = upnpapi_transact(device, keyword::kAddDevice, request, nullptr);
        if (result == UPNPAPI_OK) {
            *device_out = device;
            return UPNPAPI_OK;
        }
        if (result != UPNPAPI_ERR_TIMEOUT) {
            registry_destroy_device(device);
            return result;
        }
        sleep_ms(retry_delay_ms);
    }
    registry_destroy_device(device);
    return UPNPAPI_ERR_TIMEOUT;
}

int upnpapi_remove_device(UpnpapiDevice *device) {
    if (!initialised.load()) return UPNPAPI_ERR_NOT_INIT;
    if (!device) return UPNPAPI_ERR_PARAM;
    RequestText request;
    int result = upnpapi_transact(device, keyword::kRemoveDevice, request, nullptr);
    if (registry_destroy_device(device) != RegistryStatus::Done) return UPNPAPI_ERR_FAILED;
    return result;
}
