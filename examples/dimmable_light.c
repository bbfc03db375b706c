/*
 * dimmable-light: an example device on libmirqupnpapi. A dimmable light with
 * SwitchPower (SetTarget, GetTarget, GetStatus; Status evented) and Dimming
 * (SetLoadLevelTarget, GetLoadLevelTarget, GetLoadLevelStatus;
 * LoadLevelStatus and the ambient light sensor X_AmbientLight evented).
 *
 * It registers with a list of extra strings, keeps its variables in the
 * daemon, lets a worker thread update the sensor value, answers info texts,
 * publishes its descriptions and a protected, writable configuration URL
 * (read back with UpnpapiGetDataFromURL), and tells the daemon where its
 * description is with the info text "description=URL" (and, with
 * "answer-gets=1", that the daemon may answer the Get actions from the
 * variables without asking the light). When the daemon is
 * restarted it registers and publishes everything again; a slow daemon is
 * only asked again. Its UDN is made of the host's machine id and the
 * application's name (example_udn.c), printed at start. It runs until the
 * daemon takes the device down or SIGINT/SIGTERM arrives.
 *
 * usage: dimmable-light [ADDRESS]   ADDRESS goes into the published URL
 *                                   (default 127.0.0.1)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <mirqutil.h>
#include <upnpapi.h>

#include "example_udn.h"

#define APP_NAME "dimmable-light"
#define DEVICE_ID "dimmable-light-1"
#define DEVICE_TYPE "urn:schemas-upnp-org:device:DimmableLight:1"
#define SWITCH_ID "urn:upnp-org:serviceId:SwitchPower"
#define DIMMING_ID "urn:upnp-org:serviceId:Dimming"
#define DESCRIPTION_PATH "/dimmable-light/description.xml"
#define SWITCH_SCPD_PATH "/dimmable-light/SwitchPower.xml"
#define DIMMING_SCPD_PATH "/dimmable-light/Dimming.xml"
/* Protected and writable: an installer PUTs new settings here. */
#define CONFIG_PATH "/dimmable-light/config.txt"

/* UPnP error codes returned to the daemon. */
#define UPNP_INVALID_ACTION 401
#define UPNP_INVALID_ARGS 402
#define UPNP_ACTION_FAILED 501
#define UPNP_VALUE_OUT_OF_RANGE 601

#define SERVICE_XML(type, id, name)                                                                                    \
    "      <service>\n"                                                                                                \
    "        <serviceType>urn:schemas-upnp-org:service:" type                                                          \
    "</serviceType>\n"                                                                                                 \
    "        <serviceId>" id                                                                                           \
    "</serviceId>\n"                                                                                                   \
    "        <SCPDURL>/dimmable-light/" name                                                                           \
    ".xml</SCPDURL>\n"                                                                                                 \
    "        <controlURL>/dimmable-light/control/" name                                                                \
    "</controlURL>\n"                                                                                                  \
    "        <eventSubURL>/dimmable-light/event/" name                                                                 \
    "</eventSubURL>\n"                                                                                                 \
    "      </service>\n"

/* The UDN goes in for the %s. */
static const char description_format[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
    "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
    "  <device>\n"
    "    <deviceType>" DEVICE_TYPE "</deviceType>\n"
    "    <friendlyName>Example dimmable light</friendlyName>\n"
    "    <manufacturer>libmirqupnpapi examples</manufacturer>\n"
    "    <modelName>dimmable-light</modelName>\n"
    "    <UDN>%s</UDN>\n"
    "    <serviceList>\n" SERVICE_XML("SwitchPower:1", SWITCH_ID, "SwitchPower")
        SERVICE_XML("Dimming:1", DIMMING_ID, "Dimming") "    </serviceList>\n"
    "  </device>\n"
    "</root>\n";

static char description[sizeof description_format + EXAMPLE_UDN_SIZE];

#define ARGUMENT_XML(name, direction, variable)                                                                        \
    "<argument><name>" name "</name><direction>" direction "</direction><relatedStateVariable>" variable               \
    "</relatedStateVariable></argument>"
#define ACTION_XML(name, argument)                                                                                     \
    "    <action><name>" name "</name><argumentList>" argument "</argumentList></action>\n"
#define VARIABLE_XML(events, name, type, extra)                                                                        \
    "    <stateVariable sendEvents=\"" events "\"><name>" name "</name><dataType>" type "</dataType>" extra            \
    "</stateVariable>\n"
#define LEVEL_RANGE "<allowedValueRange><minimum>0</minimum><maximum>100</maximum></allowedValueRange>"
#define SCPD_HEAD                                                                                                      \
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"                                                                     \
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"                                                              \
    "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"

static const char switch_scpd[] = SCPD_HEAD "  <actionList>\n" ACTION_XML(
    "SetTarget", ARGUMENT_XML("newTargetValue", "in", "Target"))
    ACTION_XML("GetTarget", ARGUMENT_XML("RetTargetValue", "out", "Target")) ACTION_XML(
        "GetStatus",
        ARGUMENT_XML(
            "ResultStatus", "out",
            "Status")) "  </actionList>\n  <serviceStateTable>\n" VARIABLE_XML("no", "Target", "boolean",
                                                                               "<defaultValue>0</defaultValue>")
        VARIABLE_XML("yes", "Status", "boolean", "<defaultValue>0</defaultValue>") "  </serviceStateTable>\n</scpd>\n";

static const char dimming_scpd[] = SCPD_HEAD
    "  <actionList>\n" ACTION_XML("SetLoadLevelTarget", ARGUMENT_XML("newLoadlevelTarget", "in", "LoadLevelTarget"))
        ACTION_XML("GetLoadLevelTarget", ARGUMENT_XML("GetLoadlevelTarget", "out", "LoadLevelTarget")) ACTION_XML(
            "GetLoadLevelStatus",
            ARGUMENT_XML(
                "retLoadlevelStatus", "out",
                "LoadLevelStatus")) "  </actionList>\n  <serviceStateTable>\n" VARIABLE_XML("no", "LoadLevelTarget",
                                                                                            "ui1",
                                                                                            "<defaultValue>100</"
                                                                                            "defaultValue>" LEVEL_RANGE)
            VARIABLE_XML("yes", "LoadLevelStatus", "ui1", "<defaultValue>100</defaultValue>" LEVEL_RANGE) VARIABLE_XML(
                "yes", "X_AmbientLight", "ui2", "<defaultValue>0</defaultValue>") "  </serviceStateTable>\n</scpd>\n";

static const char initial_config[] = "fade_ms=500\n";

/* The lamp as the application knows it; it outlives a daemon restart. */
struct light {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    UpnpapiDevice *device; /* null while not registered */
    int on, level, ambient;
    int stopping;
    const char *address;
};

static struct light light = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, 100, 0, 0, NULL};

/* Main sleeps on this pipe: 'D' when the device went down, 'S' on a signal. */
static int wake_pipe[2] = {-1, -1};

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

/* A decimal 0..100; -1 when it is no number, -2 when out of range. */
static int parse_level(const char *text) {
    char *end;
    if (!text || !*text) return -1;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end || errno) return -1;
    return value < 0 || value > 100 ? -2 : (int)value;
}

static const char *find_arg(ActionArg *args, const char *name) {
    for (ActionArg *a = args; a; a = a->next)
        if (a->arg_name && strcmp(a->arg_name, name) == 0) return a->arg_value;
    return NULL;
}

static int set_number(UpnpapiDevice *device, const char *service, const char *variable, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return UpnpapiSetVar(device, service, variable, text);
}

/* A real light would drive its lamp here; Status follows Target at once. */
static int32_t switch_light(UpnpapiDevice *device, int on) {
    const char *value = on ? "1" : "0";
    if (UpnpapiSetVar(device, SWITCH_ID, "Target", value) != UPNPAPI_OK ||
        UpnpapiSetVar(device, SWITCH_ID, "Status", value) != UPNPAPI_OK)
        return UPNP_ACTION_FAILED;
    pthread_mutex_lock(&light.lock);
    light.on = on;
    pthread_mutex_unlock(&light.lock);
    printf("dimmable-light: light %s\n", on ? "on" : "off");
    return 0;
}

static int32_t dim_light(UpnpapiDevice *device, int level) {
    if (set_number(device, DIMMING_ID, "LoadLevelTarget", level) != UPNPAPI_OK ||
        set_number(device, DIMMING_ID, "LoadLevelStatus", level) != UPNPAPI_OK)
        return UPNP_ACTION_FAILED;
    pthread_mutex_lock(&light.lock);
    light.level = level;
    pthread_mutex_unlock(&light.lock);
    printf("dimmable-light: level %d\n", level);
    return 0;
}

static int32_t switch_power_action(UpnpapiDevice *device, const char *action, ActionArg *args) {
    if (strcmp(action, "SetTarget") == 0) {
        int on = parse_boolean(find_arg(args, "newTargetValue"));
        return on < 0 ? UPNP_INVALID_ARGS : switch_light(device, on);
    }
    /* The results come from the variables kept in the daemon; upnpd-host
     * answers these without asking (answer-gets=1), other daemons ask. */
    if (strcmp(action, "GetTarget") == 0 || strcmp(action, "GetStatus") == 0) return 0;
    return UPNP_INVALID_ACTION;
}

static int32_t dimming_action(UpnpapiDevice *device, const char *action, ActionArg *args) {
    if (strcmp(action, "SetLoadLevelTarget") == 0) {
        int level = parse_level(find_arg(args, "newLoadlevelTarget"));
        if (level == -1) return UPNP_INVALID_ARGS;
        return level < 0 ? UPNP_VALUE_OUT_OF_RANGE : dim_light(device, level);
    }
    if (strcmp(action, "GetLoadLevelTarget") == 0 || strcmp(action, "GetLoadLevelStatus") == 0) return 0;
    return UPNP_INVALID_ACTION;
}

/* Runs on the library's dispatcher thread, one action at a time. field6 is
 * the serviceId of the action's service where the daemon gives it; the
 * action names of the two services differ, so the name alone also does. */
static int32_t on_action(void *context, UpnpapiDevice *device, const char *field3, const char *field5,
                         const char *field6, const char *action, int arg_count, ActionArg *args) {
    struct light *l = context;
    (void)field5;
    (void)arg_count;
    if (!action) return UPNP_INVALID_ACTION;
    printf("dimmable-light: action %s from %s\n", action, field3 && *field3 ? field3 : "(unknown)");
    if (strcmp(action, "DEVICEDOWN") == 0) {
        pthread_mutex_lock(&l->lock);
        if (l->device == device) l->device = NULL; /* the handle dies with this call */
        l->stopping = 1;                           /* and nothing registers it again */
        pthread_mutex_unlock(&l->lock);
        wake_main('D');
        return 0;
    }
    int32_t result = switch_power_action(device, action, args);
    int is_switch = result != UPNP_INVALID_ACTION;
    if (!is_switch) result = dimming_action(device, action, args);
    if (result != UPNP_INVALID_ACTION && field6 && *field6 && strcmp(field6, is_switch ? SWITCH_ID : DIMMING_ID) != 0)
        return UPNP_INVALID_ACTION;
    return result;
}

/* Info texts of the daemon; the library has handed web server credentials
 * ("SETAUTH:...") to URL support already. */
static int32_t on_info(void *context, UpnpapiDevice *device, const char *info_text) {
    (void)context;
    (void)device;
    if (strncasecmp(info_text, "SETAUTH", 7) == 0)
        printf("dimmable-light: new web server credentials\n");
    else
        printf("dimmable-light: info %s\n", info_text);
    return 0;
}

/* Registers the device, sets every variable, publishes the documents and
 * last tells the daemon where the description is: control points may act on
 * the device from then on. Returns a result code; on failure nothing stays
 * registered. The same steps follow a daemon restart, since a new daemon
 * lacks all of it: the registration, every variable, the secure switches of
 * actions and events (and the credentials of UpnpapiSetSecureParam, for an
 * application that sets them), the info callback of the new handle, and
 * URL support with every document and its flags. */
static int publish(struct light *l) {
    struct stringlist *extra = NULL;
    /* Texts with ':' belong into the list, which travels escaped. A list
     * is used for one registration only: the call replaces its texts. */
    if (stringlist_append_string(&extra, SWITCH_ID) != 0 || stringlist_append_string(&extra, DIMMING_ID) != 0) {
        stringlist_free(&extra);
        return UPNPAPI_ERR_FAILED;
    }
    UpnpapiDevice *device = NULL;
    int rc = UpnpapiAddDeviceEx2(DEVICE_ID, DEVICE_TYPE, NULL, extra, on_action, l, 2, 500, &device, 0);
    stringlist_free(&extra);
    if (rc != UPNPAPI_OK) return rc;

    pthread_mutex_lock(&l->lock);
    int on = l->on, level = l->level, ambient = l->ambient;
    pthread_mutex_unlock(&l->lock);
    char url[256];
    if ((rc = UpnpapiSetVar(device, SWITCH_ID, "Target", on ? "1" : "0")) != UPNPAPI_OK ||
        (rc = UpnpapiSetVar(device, SWITCH_ID, "Status", on ? "1" : "0")) != UPNPAPI_OK ||
        (rc = set_number(device, DIMMING_ID, "LoadLevelTarget", level)) != UPNPAPI_OK ||
        (rc = set_number(device, DIMMING_ID, "LoadLevelStatus", level)) != UPNPAPI_OK ||
        (rc = set_number(device, DIMMING_ID, "X_AmbientLight", ambient)) != UPNPAPI_OK ||
        (rc = UpnpapiSwitchActionSecure(device, DIMMING_ID, "SetLoadLevelTarget", 0)) != UPNPAPI_OK ||
        (rc = UpnpapiSwitchGenaEventSecure(device, "X_AmbientLight", 0)) != UPNPAPI_OK ||
        (rc = UpnpapiSetInfocbFunc(device, on_info)) != UPNPAPI_OK ||
        /* The daemon's default credentials protect the configuration. */
        (rc = UpnpapiInitURLSupport(NULL, NULL, 0)) != UPNPAPI_OK ||
        (rc = UpnpapiSetDataForURL(DESCRIPTION_PATH, description, strlen(description), 0)) != UPNPAPI_OK ||
        (rc = UpnpapiSetDataForURL(SWITCH_SCPD_PATH, switch_scpd, sizeof switch_scpd - 1, 0)) != UPNPAPI_OK ||
        (rc = UpnpapiSetDataForURL(DIMMING_SCPD_PATH, dimming_scpd, sizeof dimming_scpd - 1, 0)) != UPNPAPI_OK ||
        (rc = UpnpapiSetDataForURL(CONFIG_PATH, initial_config, sizeof initial_config - 1,
                                   UPNPAPI_URL_PROTECTED | UPNPAPI_URL_WRITABLE)) != UPNPAPI_OK ||
        (rc = UpnpapiCreateFullURL(DESCRIPTION_PATH, l->address, 0, url, sizeof url)) != UPNPAPI_OK) {
        UpnpapiRemoveDevice(device); /* also stops URL support */
        return rc;
    }
    char info[300];
    snprintf(info, sizeof info, "description=%s", url);
    /* The Get actions have no effect but their results: no need to ask.
     * The port may differ from the last time: the URL is made anew. */
    if ((rc = UpnpapiSetInfo(device, "answer-gets=1")) != UPNPAPI_OK ||
        (rc = UpnpapiSetInfo(device, info)) != UPNPAPI_OK) {
        UpnpapiRemoveDevice(device);
        return rc;
    }
    pthread_mutex_lock(&l->lock);
    l->device = device;
    pthread_mutex_unlock(&l->lock);
    printf("dimmable-light: registered %s; description at %s\n", DEVICE_ID, url);
    return UPNPAPI_OK;
}

/* What a restarted daemon answers for a device it does not know: a
 * refusal. No daemon (UPNPAPI_ERR_SEND) is asked again until one answers,
 * and a busy or paused one (UPNPAPI_ERR_TIMEOUT) still knows the device. */
static int daemon_forgot(int rc) { return rc == UPNPAPI_ERR_FAILED; }

/* A fake sensor: the ambient light changes every third second. */
static int read_sensor(unsigned pass) { return 200 + (int)(pass / 3 % 5) * 40; }

/* Reads back what a client may have PUT to the configuration URL. */
static void check_config(char *last, size_t size) {
    char now[256];
    uint32_t length = 0;
    if (UpnpapiGetDataFromURL(CONFIG_PATH, now, sizeof now - 1, &length) != UPNPAPI_OK) return;
    now[length < sizeof now - 1 ? length : sizeof now - 1] = '\0';
    if (strcmp(now, last) == 0) return;
    snprintf(last, size, "%s", now);
    now[strcspn(now, "\n")] = '\0';
    printf("dimmable-light: configuration now %s\n", now);
}

/* One pass of the worker: a request of its own every second (the sensor
 * value when it changed, otherwise a GetVar of Status) that also tells
 * whether the daemon still knows the device. Both answers always fit into
 * one datagram: a refusal means the device, never a value too long. */
static int worker_pass(struct light *l, unsigned pass, char *config, size_t config_size) {
    pthread_mutex_lock(&l->lock);
    UpnpapiDevice *device = l->device;
    int ambient = read_sensor(pass), changed = ambient != l->ambient;
    l->ambient = ambient;
    pthread_mutex_unlock(&l->lock);
    if (!device) return publish(l);
    check_config(config, config_size);
    if (changed) return set_number(device, DIMMING_ID, "X_AmbientLight", ambient);
    char status[4] = "";
    return UpnpapiGetVar(device, SWITCH_ID, "Status", status, sizeof status);
}

static void *worker(void *context) {
    struct light *l = context;
    char config[256];
    snprintf(config, sizeof config, "%s", initial_config);
    pthread_mutex_lock(&l->lock);
    for (unsigned pass = 1; !l->stopping; pass++) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 1;
        while (!l->stopping && pthread_cond_timedwait(&l->wake, &l->lock, &until) != ETIMEDOUT) {
        }
        if (l->stopping) break;
        pthread_mutex_unlock(&l->lock);
        int rc = worker_pass(l, pass, config, sizeof config);
        pthread_mutex_lock(&l->lock);
        UpnpapiDevice *device = l->device;
        if (device && rc == UPNPAPI_ERR_TIMEOUT)
            printf("dimmable-light: no answer from the daemon in time; asking again\n");
        if (!device || !daemon_forgot(rc)) continue;
        /* The restart recipe: away with the old registration (its result
         * does not matter; URL support stops with it), then all anew on
         * the next pass. */
        l->device = NULL;
        pthread_mutex_unlock(&l->lock);
        printf("dimmable-light: the daemon does not know the device (result code %d); registering again\n", rc);
        UpnpapiRemoveDevice(device);
        pthread_mutex_lock(&l->lock);
    }
    pthread_mutex_unlock(&l->lock);
    return NULL;
}

/* The worker's period must not jump with the wall clock. */
static void use_monotonic_wake(void) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_destroy(&light.wake);
    pthread_cond_init(&light.wake, &attr);
    pthread_condattr_destroy(&attr);
}

int main(int argc, char **argv) {
    light.address = "127.0.0.1";
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: dimmable-light [ADDRESS]\n");
        return 2;
    }
    if (argc == 2) light.address = argv[1];
    setvbuf(stdout, NULL, _IOLBF, 0);
    char udn[EXAMPLE_UDN_SIZE];
    if (example_udn_announce(APP_NAME, udn) != 0) return 1;
    snprintf(description, sizeof description, description_format, udn);
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        perror("dimmable-light: pipe");
        return 1;
    }

    /* The library's threads and the worker start with the signals blocked,
     * so only main (unblocked below) runs the handler. */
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

    use_monotonic_wake();
    int rc = UpnpapiInit(APP_NAME);
    if (rc != UPNPAPI_OK) {
        fprintf(stderr, "dimmable-light: UpnpapiInit failed with result code %d\n", rc);
        return 1;
    }
    if ((rc = publish(&light)) != UPNPAPI_OK) {
        fprintf(stderr,
                "dimmable-light: publishing the device failed with result code %d"
                " (is upnpd, upnpd-host or upnpd-sim running?)\n",
                rc);
        UpnpapiDeinit();
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, worker, &light) != 0) {
        fprintf(stderr, "dimmable-light: the worker thread did not start\n");
        UpnpapiRemoveDevice(light.device);
        UpnpapiDeinit();
        return 1;
    }

    pthread_sigmask(SIG_UNBLOCK, &stop, NULL);
    char why = 0;
    ssize_t n;
    do {
        n = read(wake_pipe[0], &why, 1);
    } while (n < 0 && errno == EINTR);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    pthread_mutex_lock(&light.lock);
    light.stopping = 1;
    pthread_cond_signal(&light.wake);
    pthread_mutex_unlock(&light.lock);
    pthread_join(thread, NULL);

    if (why == 'D') printf("dimmable-light: the daemon took the device down\n");
    pthread_mutex_lock(&light.lock);
    UpnpapiDevice *device = light.device;
    light.device = NULL;
    pthread_mutex_unlock(&light.lock);
    if (device) {
        rc = UpnpapiRemoveDevice(device);
        printf("dimmable-light: removed the device (result code %d)\n", rc);
    }
    UpnpapiDeinit();
    printf("dimmable-light: ended\n");
    return 0;
}
