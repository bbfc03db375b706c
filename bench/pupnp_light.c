/*
 * pupnp-light: a binary light in one process on libupnp (pupnp), the second
 * reference of the host benchmark beside GUPnP's own light. It answers
 * SwitchPower's GetStatus and SetTarget, serves its description from the
 * library's web server on 127.0.0.1, prints "location URL" and runs until
 * SIGTERM or SIGINT. Like host-event-app it also has an evented Counter:
 * for each number read from standard input it notifies Counter with it and
 * prints "N T", T the CLOCK_MONOTONIC nanoseconds after UpnpNotify returned.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <upnp.h>
#include <upnptools.h>

/* These four names are joined into the description and also used in calls and comparisons at run
   time, so a change here reaches both. */
#define SWITCH_TYPE "urn:schemas-upnp-org:service:SwitchPower:1"
#define SWITCH_ID "urn:upnp-org:serviceId:SwitchPower"
#define COUNTER_ID "urn:mirq-bench:serviceId:Counter"
#define UDN "uuid:pupnp-bench-light"

/* The SCPDURL paths must match the names in files, since the web server serves them from the
   temporary directory. */
static const char description[] =
    "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:BinaryLight:1</deviceType><friendlyName>pupnp light</friendlyName>"
    "<manufacturer>bench</manufacturer><modelName>pupnp-light</modelName><UDN>" UDN
    "</UDN>"
    "<serviceList><service><serviceType>" SWITCH_TYPE "</serviceType><serviceId>" SWITCH_ID
    "</serviceId><SCPDURL>/SwitchPower.xml</SCPDURL>"
    "<controlURL>/control/SwitchPower</controlURL><eventSubURL>/event/SwitchPower</eventSubURL></service>"
    "<service><serviceType>urn:schemas-mirq-bench:service:Counter:1</serviceType><serviceId>" COUNTER_ID
    "</serviceId><SCPDURL>/Counter.xml</SCPDURL><controlURL>/control/Counter</controlURL>"
    "<eventSubURL>/event/Counter</eventSubURL></service></serviceList></device></root>\n";

static const char scpd[] =
    "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
    "<action><name>GetStatus</name><argumentList><argument><name>ResultStatus</name><direction>out</direction>"
    "<relatedStateVariable>Status</relatedStateVariable></argument></argumentList></action>"
    "<action><name>SetTarget</name><argumentList><argument><name>newTargetValue</name><direction>in</direction>"
    "<relatedStateVariable>Target</relatedStateVariable></argument></argumentList></action></actionList>"
    "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>Status</name><dataType>boolean</dataType>"
    "</stateVariable><stateVariable sendEvents=\"no\"><name>Target</name><dataType>boolean</dataType>"
    "</stateVariable></serviceStateTable></scpd>\n";

static const char counter_scpd[] =
    "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><actionList/>"
    "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>Counter</name><dataType>ui4</dataType>"
    "</stateVariable></serviceStateTable></scpd>\n";

static volatile int status; /* written and read on pupnp's worker threads only; a benchmark, no ordering needed */
/* -1 means not registered; main tests for it before unregistering. UpnpRegisterRootDevice fills
   it, and the callback and notify_counter read it afterwards. */
static UpnpDevice_Handle device = -1;

/* A new subscriber gets the variables' values: Counter starts at 0 (the
 * benchmark waits for that first event), Status at the light's state. */
static void accept_subscription(const UpnpSubscriptionRequest *request) {
    const char *service = UpnpSubscriptionRequest_get_ServiceId_cstr(request);
    const char *name[1], *value[1];
    /* Any service other than Counter is answered as SwitchPower, the only other one in the
       description. */
    if (strcmp(service, COUNTER_ID) == 0) {
        name[0] = "Counter";
        value[0] = "0";
    } else {
        name[0] = "Status";
        value[0] = status ? "1" : "0";
    }
    /* Accepting also sends the first event with these values. Names and values are parallel
       arrays, here of length 1. */
    UpnpAcceptSubscription(device, UpnpSubscriptionRequest_get_UDN_cstr(request), service, name, value, 1,
                           UpnpSubscriptionRequest_get_SID_cstr(request));
}

/* Runs on pupnp's threads. Subscription requests are accepted and actions answered; every other
   event type is ignored with 0. */
static int on_event(Upnp_EventType type, const void *event, void *cookie) {
    (void)cookie;
    if (type == UPNP_EVENT_SUBSCRIPTION_REQUEST) accept_subscription(event);
    if (type != UPNP_CONTROL_ACTION_REQUEST) return 0;
    /* The cast drops const because pupnp takes the answer from the request itself, through the
       setters below. */
    UpnpActionRequest *request = (UpnpActionRequest *)event;
    const char *name = UpnpActionRequest_get_ActionName_cstr(request);
    IXML_Document *result = NULL;
    if (strcmp(name, "GetStatus") == 0) {
        result = UpnpMakeActionResponse(name, SWITCH_TYPE, 1, "ResultStatus", status ? "1" : "0");
    } else if (strcmp(name, "SetTarget") == 0) {
        IXML_NodeList *values =
            ixmlDocument_getElementsByTagName(UpnpActionRequest_get_ActionRequest(request), "newTargetValue");
        /* Both steps can yield null, for a missing newTargetValue element or an empty one; value
           is then null and the request ends in the error branch. */
        IXML_Node *text = values ? ixmlNode_getFirstChild(ixmlNodeList_item(values, 0)) : NULL;
        const char *value = text ? ixmlNode_getNodeValue(text) : NULL;
        /* This frees the list but not the nodes it points to, which belong to the request's
           document, so value stays valid below. */
        if (values) ixmlNodeList_free(values);
        /* The text must be exactly "0" or "1". With "1" status becomes 1; with "2" it keeps its
           value and result stays null. */
        if (value && (strcmp(value, "0") == 0 || strcmp(value, "1") == 0)) {
            status = value[0] == '1';
            result = UpnpMakeActionResponse(name, SWITCH_TYPE, 0, NULL);
        }
    }
    /* Reached with a null result also when UpnpMakeActionResponse could not build the document. */
    if (!result) {
        UpnpActionRequest_set_ErrCode(request, 402);
        UpnpActionRequest_strcpy_ErrStr(request, "Invalid Args");
        return 0;
    }
    /* The document is not freed here: pupnp takes it over and frees it after sending the answer. */
    UpnpActionRequest_set_ActionResult(request, result);
    UpnpActionRequest_set_ErrCode(request, UPNP_E_SUCCESS);
    return 0;
}

/* Returns 1 only if every byte was written and the file closed without error, so that calls can be
   chained with &&. */
static int write_file(const char *dir, const char *name, const char *text, size_t size) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *file = fopen(path, "wb");
    if (!file) return 0;
    const int ok = fwrite(text, 1, size, file) == size;
    /* fclose stands first so that the file is closed even after a short write. Its result counts
       because buffered data may fail to reach the disk only then. */
    return fclose(file) == 0 && ok;
}

/* Shared by main, which writes the files by index, and remove_files. A file missing from this list
   would stay behind and make rmdir fail, as the directory would not be empty. */
static const char *const files[] = {"description.xml", "SwitchPower.xml", "Counter.xml"};

static void remove_files(const char *dir) {
    for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
        char path[512];
        snprintf(path, sizeof path, "%s/%s", dir, files[i]);
        /* The result is ignored because after a failed start some of the files may not exist. */
        unlink(path);
    }
    rmdir(dir);
}

/* Notifies Counter with each number read from standard input. */
static void *notify_counter(void *unused) {
    (void)unused;
    char line[64];
    /* End of input or a failed notification ends this thread only; main goes on serving until a
       signal comes. */
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        const char *name[1] = {"Counter"}, *value[1] = {line};
        if (UpnpNotify(device, UDN, COUNTER_ID, name, value, 1) != UPNP_E_SUCCESS) break;
        struct timespec t;
        /* Read before printing, so that the cost of the output is not in the reported time. */
        clock_gettime(CLOCK_MONOTONIC, &t);
        printf("%s %lld\n", line, (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
        /* Into a pipe stdout is fully buffered, and the reader would not see the line until the
           buffer filled. */
        fflush(stdout);
    }
    return NULL;
}

int main(void) {
    /* Blocked before pupnp starts its threads, so that only sigwait takes them. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    const char *tmp = getenv("TMPDIR");
    char dir[256];
    /* An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so dir
       then holds the real name. */
    snprintf(dir, sizeof dir, "%s/pupnp-light-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(dir)) {
        perror("pupnp-light: mkdtemp");
        return 1;
    }
    /* UpnpInit runs only if all three files were written; otherwise the error code makes every
       later step be skipped. Port 0 leaves the choice to pupnp. */
    int rc = write_file(dir, files[0], description, sizeof description - 1) &&
                     write_file(dir, files[1], scpd, sizeof scpd - 1) &&
                     write_file(dir, files[2], counter_scpd, sizeof counter_scpd - 1)
                 ? UpnpInit("127.0.0.1", 0)
                 : UPNP_E_FILE_READ_ERROR;
    char url[128];
    if (rc == UPNP_E_SUCCESS) rc = UpnpSetWebServerRootDir(dir);
    if (rc == UPNP_E_SUCCESS) {
        /* The port is known only after UpnpInit. The root directory must be set by now too,
           because registering makes pupnp fetch the description from this URL. */
        snprintf(url, sizeof url, "http://127.0.0.1:%u/description.xml", UpnpGetServerPort());
        rc = UpnpRegisterRootDevice(url, on_event, NULL, &device);
    }
    /* The advertisement is valid for 1800 seconds. */
    if (rc == UPNP_E_SUCCESS) rc = UpnpSendAdvertisement(device, 1800);
    pthread_t notifier;
    if (rc == UPNP_E_SUCCESS && pthread_create(&notifier, NULL, notify_counter, NULL) != 0) rc = UPNP_E_OUTOF_MEMORY;
    if (rc == UPNP_E_SUCCESS) {
        /* Nobody joins this thread: it may be blocked in fgets when the signal arrives. */
        pthread_detach(notifier);
        printf("location %s\n", url);
        fflush(stdout);
        int signal_number;
        sigwait(&stop, &signal_number);
    } else {
        fprintf(stderr, "pupnp-light: %s (%d)\n", UpnpGetErrorMessage(rc), rc);
    }
    /* Also reached after a failed start, where device may still be -1. The files go last, when
       pupnp no longer serves them. */
    if (device != -1) UpnpUnRegisterRootDevice(device);
    UpnpFinish();
    remove_files(dir);
    return rc == UPNP_E_SUCCESS ? 0 : 1;
}
