/*
 * binary-light: an example device on libmirqupnpapi. A light with one
 * SwitchPower service (SetTarget, GetTarget, GetStatus; Status is evented).
 *
 * It registers with the daemon, keeps Target and Status in the daemon (which
 * answers the Get actions and sends the events from them), publishes its
 * descriptions through the library's web server, tells the daemon their URL
 * (the info text description=URL, which upnpd-host offers to the network;
 * answer-gets=1 lets upnpd-host answer GetTarget and GetStatus without
 * asking the light) and runs until the daemon takes the device down or SIGINT/SIGTERM arrives.
 * Every few seconds it asks the daemon for Status; when a restarted daemon
 * no longer knows the device, it registers and publishes it again, while a
 * slow daemon is only asked again. Its UDN is made of the host's machine id
 * and the application's name (example_udn.c), printed at start.
 *
 * usage: binary-light [ADDRESS]   ADDRESS goes into the printed URL
 *                                 (default 127.0.0.1)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <upnpapi.h>

#include "example_udn.h"

#define APP_NAME "binary-light"
#define DEVICE_ID "binary-light-1"
#define DEVICE_TYPE "urn:schemas-upnp-org:device:BinaryLight:1"
#define SERVICE_ID "urn:upnp-org:serviceId:SwitchPower"
#define DESCRIPTION_PATH "/binary-light/description.xml"
#define SCPD_PATH "/binary-light/SwitchPower.xml"

/* How often main checks that the daemon still knows the device. */
#define CHECK_MS 3000

/* UPnP error codes returned to the daemon. */
#define UPNP_INVALID_ACTION 401
#define UPNP_INVALID_ARGS 402
#define UPNP_ACTION_FAILED 501

/* The UDN goes in for the %s. */
static const char description_format[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
    "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
    "  <device>\n"
    "    <deviceType>" DEVICE_TYPE
    "</deviceType>\n"
    "    <friendlyName>Example binary light</friendlyName>\n"
    "    <manufacturer>libmirqupnpapi examples</manufacturer>\n"
    "    <modelName>binary-light</modelName>\n"
    "    <UDN>%s</UDN>\n"
    "    <serviceList>\n"
    "      <service>\n"
    "        <serviceType>urn:schemas-upnp-org:service:SwitchPower:1</serviceType>\n"
    "        <serviceId>" SERVICE_ID
    "</serviceId>\n"
    "        <SCPDURL>" SCPD_PATH
    "</SCPDURL>\n"
    "        <controlURL>/binary-light/control/SwitchPower</controlURL>\n"
    "        <eventSubURL>/binary-light/event/SwitchPower</eventSubURL>\n"
    "      </service>\n"
    "    </serviceList>\n"
    "  </device>\n"
    "</root>\n";

static char description[sizeof description_format + EXAMPLE_UDN_SIZE];

static const char scpd[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
    "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
    "  <actionList>\n"
    "    <action><name>SetTarget</name><argumentList><argument><name>newTargetValue</name>"
    "<direction>in</direction><relatedStateVariable>Target</relatedStateVariable></argument>"
    "</argumentList></action>\n"
    "    <action><name>GetTarget</name><argumentList><argument><name>RetTargetValue</name>"
    "<direction>out</direction><relatedStateVariable>Target</relatedStateVariable></argument>"
    "</argumentList></action>\n"
    "    <action><name>GetStatus</name><argumentList><argument><name>ResultStatus</name>"
    "<direction>out</direction><relatedStateVariable>Status</relatedStateVariable></argument>"
    "</argumentList></action>\n"
    "  </actionList>\n"
    "  <serviceStateTable>\n"
    "    <stateVariable sendEvents=\"no\"><name>Target</name><dataType>boolean</dataType>"
    "<defaultValue>0</defaultValue></stateVariable>\n"
    "    <stateVariable sendEvents=\"yes\"><name>Status</name><dataType>boolean</dataType>"
    "<defaultValue>0</defaultValue></stateVariable>\n"
    "  </serviceStateTable>\n"
    "</scpd>\n";

/* Main sleeps on this pipe: 'D' when the device went down, 'S' on a signal. */
static int wake_pipe[2] = {-1, -1};

/* The lamp's state, which outlives a daemon restart. */
static volatile int lamp_on;

static void wake_main(char why) {
    ssize_t n;
    do {
        n = write(wake_pipe[1], &why, 1);
    } while (n < 0 && errno == EINTR);
}

static void on_signal(int sig) {
    (void)sig;
    int saved = errno;
    wake_main('S');
    errno = saved;
}

/* UPnP booleans: 0/1, false/true, no/yes. -1 for anything else. */
static int parse_boolean(const char *text) {
    static const char *const names[2][3] = {{"0", "false", "no"}, {"1", "true", "yes"}};
    for (int value = 0; value < 2; value++)
        for (int i = 0; i < 3; i++)
            if (text && strcasecmp(text, names[value][i]) == 0) return value;
    return -1;
}

/* A real light would switch its lamp here; Status follows Target at once. */
static int32_t switch_light(UpnpapiDevice *device, int on) {
    const char *value = on ? "1" : "0";
    if (UpnpapiSetVar(device, SERVICE_ID, "Target", value) != UPNPAPI_OK ||
        UpnpapiSetVar(device, SERVICE_ID, "Status", value) != UPNPAPI_OK)
        return UPNP_ACTION_FAILED;
    lamp_on = on;
    printf("binary-light: light %s\n", on ? "on" : "off");
    return 0;
}

/* Runs on the library's dispatcher thread, one action at a time. */
static int32_t on_action(void *context, UpnpapiDevice *device, const char *field3, const char *field5,
                         const char *field6, const char *action, int arg_count, ActionArg *args) {
    (void)context;
    (void)field3;
    (void)field5;
    (void)field6;
    (void)arg_count;
    if (!action) return UPNP_INVALID_ACTION;
    printf("binary-light: action %s\n", action);
    if (strcmp(action, "DEVICEDOWN") == 0) {
        wake_main('D');
        return 0;
    }
    if (strcmp(action, "SetTarget") == 0) {
        for (ActionArg *a = args; a; a = a->next) {
            if (a->arg_name && strcmp(a->arg_name, "newTargetValue") == 0) {
                int on = parse_boolean(a->arg_value);
                return on < 0 ? UPNP_INVALID_ARGS : switch_light(device, on);
            }
        }
        return UPNP_INVALID_ARGS;
    }
    /* The results come from the variables kept in the daemon; upnpd-host
     * answers these without asking (answer-gets=1), other daemons ask. */
    if (strcmp(action, "GetTarget") == 0 || strcmp(action, "GetStatus") == 0) return 0;
    return UPNP_INVALID_ACTION;
}

/* Takes a registered device away again: the daemon would keep it otherwise. */
static int fail(const char *what, int code, UpnpapiDevice *device) {
    fprintf(stderr, "binary-light: %s failed with result code %d\n", what, code);
    if (device) UpnpapiRemoveDevice(device);
    UpnpapiDeinit();
    return 1;
}

/* Asks the daemon for Status, whose answer always fits into one datagram
 * (the answer of a long value may not, and its refusal would look like a
 * daemon that forgot the device). UPNPAPI_ERR_FAILED: the daemon refuses a
 * device it does not know, so it was restarted; UPNPAPI_ERR_SEND: no daemon
 * now; UPNPAPI_ERR_TIMEOUT: a busy or paused daemon, which still knows it. */
static int check_device(UpnpapiDevice *light) {
    char status[2];
    return UpnpapiGetVar(light, SERVICE_ID, "Status", status, sizeof status);
}

/* Registers the device, sets its variables, publishes its descriptions and
 * tells the daemon where they are: the variables first, since the daemon
 * offers the device from the description on. On failure `step` names the call. */
static int offer_light(const char *address, UpnpapiDevice **light, const char **step) {
    const char *value = lamp_on ? "1" : "0";
    char url[256], info[300];
    int rc;
    *step = "UpnpapiAddDevice (is upnpd, upnpd-host or upnpd-sim running?)";
    if ((rc = UpnpapiAddDevice(DEVICE_ID, DEVICE_TYPE, NULL, on_action, NULL, 2, 500, light)) != UPNPAPI_OK) {
        *light = NULL;
        return rc;
    }
    printf("binary-light: registered %s\n", DEVICE_ID);
    *step = "UpnpapiSetVar";
    if ((rc = UpnpapiSetVar(*light, SERVICE_ID, "Target", value)) != UPNPAPI_OK ||
        (rc = UpnpapiSetVar(*light, SERVICE_ID, "Status", value)) != UPNPAPI_OK)
        return rc;
    *step = "UpnpapiInitURLSupport";
    if ((rc = UpnpapiInitURLSupport(NULL, NULL, 0)) != UPNPAPI_OK) return rc;
    *step = "UpnpapiSetDataForURL";
    if ((rc = UpnpapiSetDataForURL(DESCRIPTION_PATH, description, strlen(description), 0)) != UPNPAPI_OK ||
        (rc = UpnpapiSetDataForURL(SCPD_PATH, scpd, sizeof scpd - 1, 0)) != UPNPAPI_OK)
        return rc;
    /* Made anew each time: the web server's port may have changed. */
    *step = "UpnpapiCreateFullURL";
    if ((rc = UpnpapiCreateFullURL(DESCRIPTION_PATH, address, 0, url, sizeof url)) != UPNPAPI_OK) return rc;
    printf("binary-light: description at %s\n", url);
    /* The Get actions have no effect but their results: no need to ask. */
    *step = "UpnpapiSetInfo (answer-gets=1)";
    if ((rc = UpnpapiSetInfo(*light, "answer-gets=1")) != UPNPAPI_OK) return rc;
    snprintf(info, sizeof info, "description=%s", url);
    *step = "UpnpapiSetInfo (description=)";
    return UpnpapiSetInfo(*light, info);
}

int main(int argc, char **argv) {
    const char *address = "127.0.0.1";
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: binary-light [ADDRESS]\n");
        return 2;
    }
    if (argc == 2) address = argv[1];
    setvbuf(stdout, NULL, _IOLBF, 0);
    char udn[EXAMPLE_UDN_SIZE];
    if (example_udn_announce(APP_NAME, udn) != 0) return 1;
    snprintf(description, sizeof description, description_format, udn);
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        perror("binary-light: pipe");
        return 1;
    }

    /* The library's threads start with the signals blocked, so only main
     * (unblocked below) runs the handler and no library call sees EINTR. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    UpnpapiDevice *light = NULL;
    int rc = UpnpapiInit(APP_NAME);
    if (rc != UPNPAPI_OK) {
        fprintf(stderr, "binary-light: UpnpapiInit failed with result code %d\n", rc);
        return 1;
    }
    const char *step = NULL;
    if ((rc = offer_light(address, &light, &step)) != UPNPAPI_OK) return fail(step, rc, light);

    pthread_sigmask(SIG_UNBLOCK, &stop, NULL);
    char why = 0;
    int last = UPNPAPI_OK;
    while (!why) {
        struct pollfd wake = {wake_pipe[0], POLLIN, 0};
        int ready = poll(&wake, 1, CHECK_MS);
        if (ready > 0 && read(wake_pipe[0], &why, 1) == 1) break;
        if (ready != 0) continue;
        /* Without a device (an offer failed), as if the daemon forgot it. */
        rc = light ? check_device(light) : UPNPAPI_ERR_FAILED;
        if (rc == UPNPAPI_ERR_TIMEOUT) printf("binary-light: no answer from the daemon in time; asking again\n");
        if (rc == UPNPAPI_ERR_SEND && last != UPNPAPI_ERR_SEND)
            printf("binary-light: no daemon; asking again until one answers\n");
        last = rc;
        if (rc != UPNPAPI_ERR_FAILED) continue;
        if (light) {
            printf("binary-light: the daemon does not know the device; registering again\n");
            UpnpapiRemoveDevice(light); /* result ignored; also stops URL support */
            light = NULL;
        }
        if ((rc = offer_light(address, &light, &step)) != UPNPAPI_OK) {
            fprintf(stderr, "binary-light: %s failed with result code %d; trying again\n", step, rc);
            UpnpapiRemoveDevice(light);
            light = NULL;
        }
    }
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    if (why == 'D') {
        /* The handle died with the DEVICEDOWN call. */
        printf("binary-light: the daemon took the device down\n");
    } else {
        rc = UpnpapiRemoveDevice(light);
        printf("binary-light: stopping on a signal; removed the device (result code %d)\n", rc);
    }
    UpnpapiDeinit();
    printf("binary-light: ended\n");
    return 0;
}
