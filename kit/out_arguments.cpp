// Answers with out-arguments: the daemon takes each from its related state
// variable once the callback returned, so the answer sets those variables.
#include "upnpkit.h"

#include <cstring>

extern "C" int UpnpkitAnswer(UpnpkitDevice *device, const char *service, const UpnpkitOutArg *out_args,
                             uint32_t count) {
    if (!device || (!out_args && count > 0)) return UPNPAPI_ERR_PARAM;
    for (uint32_t i = 0; i < count; ++i) {
        const UpnpkitOutArg &a = out_args[i];
        if (!a.argument || !a.related_variable || !*a.related_variable || !a.value) return UPNPAPI_ERR_PARAM;
        for (uint32_t j = 0; j < i; ++j)
            if (std::strcmp(out_args[j].related_variable, a.related_variable) == 0 &&
                std::strcmp(out_args[j].value, a.value) != 0)
                return UPNPAPI_ERR_PARAM;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (int result = UpnpkitSetVar(device, service, out_args[i].related_variable, out_args[i].value);
            result != UPNPAPI_OK)
            return result;
    return UPNPAPI_OK;
}
