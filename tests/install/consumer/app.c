/* A program outside the source tree, built against an installed prefix: it
 * uses the header's version and the platform string list that
 * UpnpapiAddDeviceEx2 takes, so it links both libraries. */
#include <mirqutil.h>
#include <stdio.h>
#include <upnpapi.h>

int main(void) {
    struct stringlist *list = NULL;
    if (stringlist_append_string(&list, "http://127.0.0.1/presentation") != 0) return 1;
    UpnpapiDevice *device = NULL;
    /* Before UpnpapiInit a registration refuses without touching anything. */
    int rc = UpnpapiAddDeviceEx2("consumer-1", "urn:schemas-upnp-org:device:BinaryLight:1", NULL, list, NULL, NULL, 0,
                                 0, &device, 0);
    stringlist_free(&list);
    printf("consumer %d.%d.%d: %d\n", UPNPAPI_VERSION_MAJOR, UPNPAPI_VERSION_MINOR, UPNPAPI_VERSION_PATCH, rc);
    return rc == UPNPAPI_ERR_NOT_INIT && device == NULL ? 0 : 1;
}
