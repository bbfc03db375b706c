/* The public header compiles as C99 and its types are usable from C. */
#include "upnpapi.h"

#include <stddef.h>

static int32_t on_action(void *ctx, UpnpapiDevice *device, const char *f3, const char *f5, const char *f6,
                         const char *name, int count, ActionArg *args) {
    (void)ctx;
    (void)device;
    (void)f3;
    (void)f5;
    (void)f6;
    (void)name;
    (void)count;
    (void)args;
    return 0;
}

int main(void) {
    UpnpapiActionFunc action = on_action;
    ActionArg arg = {NULL, "name", "value"};
    (void)action;
    /* Without a prior start, stopping succeeds and a device call refuses. */
    if (UpnpapiDeinit() != UPNPAPI_OK) return 1;
    if (UpnpapiSetVar(NULL, NULL, arg.arg_name, arg.arg_value) != UPNPAPI_ERR_NOT_INIT) return 1;
    return 0;
}
