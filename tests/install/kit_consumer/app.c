/* A program outside the source tree that uses the installed kit: it links
 * the kit and, through it, the library. */
#include <stdio.h>
#include <upnpkit.h>

int main(void) {
    char escaped[32];
    uint32_t room = 0;
    if (UpnpkitEscapeAttribute("a<b\n", escaped, sizeof escaped, NULL) != UPNPAPI_OK) return 1;
    if (UpnpkitValueRoom("kit-consumer-1", "urn:upnp-org:serviceId:AVTransport", "LastChange", &room) != UPNPAPI_OK)
        return 1;
    /* Before UpnpapiInit the library refuses without touching anything. */
    UpnpkitDevice *device = NULL;
    int rc = UpnpkitAddDevice("kit-consumer-1", "urn:schemas-upnp-org:device:MediaRenderer:1", NULL, NULL, 0, NULL,
                              NULL, 0, 0, &device);
    printf("kit %d.%d.%d: %s %u %d\n", UPNPKIT_VERSION_MAJOR, UPNPKIT_VERSION_MINOR, UPNPKIT_VERSION_PATCH, escaped,
           (unsigned)room, rc);
    return rc == UPNPAPI_ERR_NOT_INIT && device == NULL ? 0 : 1;
}
