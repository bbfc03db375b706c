/*
 * host-event-app: an application for the host benchmark. Offers one device
 * with an evented Counter; for each number read from standard input it sets
 * Counter to it and prints "N T", T the CLOCK_MONOTONIC nanoseconds after
 * UpnpapiSetVar returned, so that the benchmark can time the NOTIFY. Its
 * actions both reach the callback (no answer-gets): GetCounter answers from
 * the stored Counter, SetCounter's callback sets it with UpnpapiSetVar.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <upnpapi.h>

/* A macro, so that the compiler can join it into the description text. The service declared there
   and the one passed to UpnpapiSetVar must stay the same. */
#define SERVICE_ID "urn:mirq-bench:serviceId:Counter"

static const char description[] =
    "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<deviceType>urn:schemas-mirq-bench:device:Counter:1</deviceType><friendlyName>Event benchmark</friendlyName>"
    "<manufacturer>bench</manufacturer><modelName>host-event-app</modelName><UDN>uuid:mirq-event-bench</UDN>"
    "<serviceList><service><serviceType>urn:schemas-mirq-bench:service:Counter:1</serviceType>"
    "<serviceId>" SERVICE_ID
    "</serviceId><SCPDURL>/bench/counter.xml</SCPDURL>"
    "<controlURL>/c</controlURL><eventSubURL>/e</eventSubURL></service></serviceList></device></root>\n";

static const char scpd[] =
    "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
    "<action><name>GetCounter</name><argumentList><argument><name>Value</name><direction>out</direction>"
    "<relatedStateVariable>Counter</relatedStateVariable></argument></argumentList></action>"
    "<action><name>SetCounter</name><argumentList><argument><name>NewValue</name><direction>in</direction>"
    "<relatedStateVariable>Counter</relatedStateVariable></argument></argumentList></action></actionList>"
    "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>Counter</name><dataType>ui4</dataType>"
    "</stateVariable></serviceStateTable></scpd>\n";

static int32_t on_action(void *c, UpnpapiDevice *d, const char *f3, const char *f5, const char *f6, const char *a,
                         int n, ActionArg *args) {
    (void)c, (void)f3, (void)f5, (void)f6, (void)n;
    if (a && strcmp(a, "GetCounter") == 0) return 0;
    if (a && strcmp(a, "SetCounter") == 0 && args && args->arg_value)
        return UpnpapiSetVar(d, SERVICE_ID, "Counter", args->arg_value) == UPNPAPI_OK ? 0 : 501;
    return 401;
}

int main(void) {
    UpnpapiDevice *dev = NULL;
    char url[256], info[300], line[64];
    /* Line buffering passes on each line at its newline, even into a pipe, where stdio would
       otherwise hold it back. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* The chain stops at the first failure, and its order matters: UpnpapiAddDevice fills dev
       before UpnpapiSetVar uses it. The lengths are sizeof - 1 to leave out the terminating NUL. */
    if (UpnpapiInit("host-event-app") != UPNPAPI_OK ||
        UpnpapiAddDevice("event-bench", "urn:schemas-mirq-bench:device:Counter:1", NULL, on_action, NULL, 2, 500,
                         &dev) != UPNPAPI_OK ||
        UpnpapiSetVar(dev, SERVICE_ID, "Counter", "0") != UPNPAPI_OK ||
        UpnpapiInitURLSupport(NULL, NULL, 0) != UPNPAPI_OK ||
        UpnpapiSetDataForURL("/bench/description.xml", description, sizeof description - 1, 0) != UPNPAPI_OK ||
        UpnpapiSetDataForURL("/bench/counter.xml", scpd, sizeof scpd - 1, 0) != UPNPAPI_OK ||
        UpnpapiCreateFullURL("/bench/description.xml", "127.0.0.1", 0, url, sizeof url) != UPNPAPI_OK) {
        fprintf(stderr, "host-event-app: setup failed\n");
        return 1;
    }
    /* The 12 characters of "description=" and at most 255 of url fit in info. This comes last, so
       that both documents are set before the daemon learns the URL. */
    snprintf(info, sizeof info, "description=%s", url);
    if (UpnpapiSetInfo(dev, info) != UPNPAPI_OK) {
        fprintf(stderr, "host-event-app: the daemon did not take the description\n");
        return 1;
    }
    printf("ready\n");
    while (fgets(line, sizeof line, stdin)) {
        /* Without a newline strcspn returns the string's length, so an unterminated last line is
           left as it is. */
        line[strcspn(line, "\n")] = '\0';
        if (UpnpapiSetVar(dev, SERVICE_ID, "Counter", line) != UPNPAPI_OK) return 1;
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        /* The cast makes the product 64 bits wide on every platform: 12 s and 345 ns print as
           12000000345. */
        printf("%s %lld\n", line, (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
    }
    UpnpapiRemoveDevice(dev);
    UpnpapiDeinit();
    return 0;
}
