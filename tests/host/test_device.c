/*
 * test-device: an application for the host daemon's tests. A root device
 * with two services of one type (Left, Right: the same action names), a
 * Probe service and an embedded device with a third Level service (Inner).
 *
 * usage: test-device [INSTANCE]   INSTANCE (default 1) goes into the
 *                                 application name, identifier and UDNs
 *
 * Before the real description URL it sends one that cannot be fetched and
 * prints what UpnpapiSetInfo returned for it.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <upnpapi.h>

/* A macro rather than a variable, so that the same identifier can be pasted into the description
   literal and passed to the library calls; the two must agree. */
#define PROBE "urn:mirq-test:serviceId:Probe"

/* Static storage keeps the text in place after its pointer has been handed to
   UpnpapiSetDataForURL. The filled-in text has to fit, since snprintf would cut it and strlen
   would then publish the cut document. */
static char description[4096];

/* One document describes the Left, Right and Inner services. The output of GetLevel is tied to the
   Level variable, which is how the value set by SetLevel gets back to a caller. */
static const char level_scpd[] =
    "<?xml version=\"1.0\"?>\n"
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>"
    "<actionList>"
    "<action><name>SetLevel</name><argumentList><argument><name>NewLevel</name><direction>in</direction>"
    "<relatedStateVariable>Level</relatedStateVariable></argument></argumentList></action>"
    "<action><name>GetLevel</name><argumentList><argument><name>CurrentLevel</name><direction>out</direction>"
    "<relatedStateVariable>Level</relatedStateVariable></argument></argumentList></action>"
    "</actionList><serviceStateTable>"
    "<stateVariable sendEvents=\"yes\"><name>Level</name><dataType>string</dataType></stateVariable>"
    "</serviceStateTable></scpd>\n";

/* Relies on the joining of adjacent string literals, so the three parameters must be literals
   themselves. */
#define ARG(name, dir, var)                                                                                            \
    "<argument><name>" name "</name><direction>" dir "</direction><relatedStateVariable>" var                          \
    "</relatedStateVariable></argument>"

/* Last is the common result variable: Echo, Pair and Secret write it and return it as Result, so a
   new action overwrites what an earlier one left. Caller serves Who in the same way, and Hidden
   exists for its events. */
static const char probe_scpd[] =
    "<?xml version=\"1.0\"?>\n"
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>"
    "<actionList>"
    "<action><name>Echo</name><argumentList>" ARG("Value", "in", "Last") ARG("Result", "out", "Last")
    "</argumentList></action>"
    "<action><name>Pair</name><argumentList>" ARG("First", "in", "Last") ARG("Second", "in", "Last")
    ARG("Result", "out", "Last") "</argumentList></action>"
    "<action><name>Fail</name><argumentList>" ARG("Code", "in", "Last") "</argumentList></action>"
    "<action><name>Hang</name></action>"
    "<action><name>Secret</name><argumentList>" ARG("Result", "out", "Last") "</argumentList></action>"
    "<action><name>Who</name><argumentList>" ARG("Caller", "out", "Caller") "</argumentList></action>"
    "</actionList><serviceStateTable>"
    "<stateVariable sendEvents=\"no\"><name>Last</name><dataType>string</dataType></stateVariable>"
    "<stateVariable sendEvents=\"no\"><name>Caller</name><dataType>string</dataType></stateVariable>"
    "<stateVariable sendEvents=\"yes\"><name>Hidden</name><dataType>string</dataType></stateVariable>"
    "</serviceStateTable></scpd>\n";

/* Tells a missing argument, NULL, from one that is present without a value, which gives an empty
   string. If a name occurs twice, the first one wins. */
static const char *arg(ActionArg *args, const char *name) {
    for (ActionArg *a = args; a; a = a->next)
        if (a->arg_name && strcmp(a->arg_name, name) == 0) return a->arg_value ? a->arg_value : "";
    return NULL;
}

/* Set from a signal handler, hence volatile sig_atomic_t. The handler does nothing else; main
   polls the flag and does the shutdown in normal context, where library calls are allowed. */
static volatile sig_atomic_t stopping;
static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

/* Returns 0 for success or a UPnP error code: 401 for an unknown action, 402 for bad arguments,
   501 for a failed action. Output values are not returned here but left in the state variables
   that the service descriptions name. */
static int32_t on_action(void *context, UpnpapiDevice *device, const char *f3, const char *f5, const char *f6,
                         const char *action, int argc, ActionArg *args) {
    (void)context;
    (void)argc;
    if (!action) return 401;
    if (strcmp(action, "DEVICEDOWN") == 0) {
        stopping = 1;
        return 0;
    }
    /* Who reports the fields of the action before it. */
    if (strcmp(action, "Who") == 0) return 0;
    char caller[512];
    /* Absent fields become empty strings, so the two separators stay in place: "x", NULL and "z"
       give "x||z". An action that is refused further down has been recorded by then as well. */
    snprintf(caller, sizeof caller, "%s|%s|%s", f3 ? f3 : "", f5 ? f5 : "", f6 ? f6 : "");
    if (UpnpapiSetVar(device, PROBE, "Caller", caller) != UPNPAPI_OK) return 501;
    /* Three services offer this action under the same name. The field f6 names the service that
       was called and goes straight into UpnpapiSetVar, so Left, Right and Inner keep separate
       levels. */
    if (strcmp(action, "SetLevel") == 0) {
        const char *level = arg(args, "NewLevel");
        return level && UpnpapiSetVar(device, f6, "Level", level) == UPNPAPI_OK ? 0 : 402;
    }
    if (strcmp(action, "Echo") == 0) {
        const char *value = arg(args, "Value");
        /* An empty Value is echoed as such; a missing one gives 402. */
        return value && UpnpapiSetVar(device, PROBE, "Last", value) == UPNPAPI_OK ? 0 : 402;
    }
    if (strcmp(action, "Pair") == 0) {
        char both[512];
        /* The arguments are taken by position, not by name, so the result shows the order in which
           they were delivered: "a" then "b" gives "a,b", the reverse "b,a". */
        snprintf(both, sizeof both, "%s,%s", args ? args->arg_value : "",
                 args && args->next ? args->next->arg_value : "");
        return UpnpapiSetVar(device, PROBE, "Last", both) == UPNPAPI_OK ? 0 : 501;
    }
    /* The caller picks the result: "501" returns 501. Parsing as unsigned lets the upper half of
       the 32-bit range through, so "4294967295" comes back as -1. Without a Code the action
       succeeds with 0. */
    if (strcmp(action, "Fail") == 0) return (int32_t)strtoul(arg(args, "Code") ? arg(args, "Code") : "0", NULL, 10);
    if (strcmp(action, "Hang") == 0) {
        /* Holds the callback for eight seconds; the dispatcher serves messages in turn, so later
           actions for this program wait behind it. */
        sleep(8);
        return 0;
    }
    /* The fixed text lets a caller see from Result that the action really ran. */
    if (strcmp(action, "Secret") == 0) return UpnpapiSetVar(device, PROBE, "Last", "secret-ok") == UPNPAPI_OK ? 0 : 501;
    /* Nothing to do: Level already holds the last value set, or the "0" from main. */
    if (strcmp(action, "GetLevel") == 0) return 0;
    return 401;
}

/* Returns true on success, so calls chained with || stop at the first failure, which is the one
   reported. */
static int check(const char *what, int rc) {
    if (rc != UPNPAPI_OK) fprintf(stderr, "test-device: %s failed with %d\n", what, rc);
    return rc == UPNPAPI_OK;
}

int main(int argc, char **argv) {
    const char *instance = argc > 1 ? argv[1] : "1";
    char app[64], id[64], url[256], info[300];
    snprintf(app, sizeof app, "test-device-%s", instance);
    snprintf(id, sizeof id, "test-dev-%s", instance);
    /* The instance goes in four times, in both friendly names and both UDNs. The SCPD addresses of
       the root's services are relative to the description's path, so level.xml becomes
       /t/level.xml; Inner gives that path in full, and both forms lead to the same document. */
    snprintf(description, sizeof description,
             "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
             "<specVersion><major>1</major><minor>0</minor></specVersion>"
             "<device><deviceType>urn:schemas-mirq-test:device:Dimmer:1</deviceType>"
             "<friendlyName>Test dimmer %s</friendlyName><manufacturer>tests</manufacturer>"
             "<modelName>test-device</modelName><UDN>uuid:test-root-%s</UDN><serviceList>"
             "<service><serviceType>urn:schemas-mirq-test:service:Level:1</serviceType>"
             "<serviceId>urn:mirq-test:serviceId:Left</serviceId><SCPDURL>level.xml</SCPDURL>"
             "<controlURL>/c/left</controlURL><eventSubURL>/e/left</eventSubURL></service>"
             "<service><serviceType>urn:schemas-mirq-test:service:Level:1</serviceType>"
             "<serviceId>urn:mirq-test:serviceId:Right</serviceId><SCPDURL>level.xml</SCPDURL>"
             "<controlURL>/c/right</controlURL><eventSubURL>/e/right</eventSubURL></service>"
             "<service><serviceType>urn:schemas-mirq-test:service:Probe:1</serviceType>"
             "<serviceId>" PROBE
             "</serviceId><SCPDURL>probe.xml</SCPDURL>"
             "<controlURL>/c/probe</controlURL><eventSubURL>/e/probe</eventSubURL></service>"
             "</serviceList><deviceList><device><deviceType>urn:schemas-mirq-test:device:Sub:1</deviceType>"
             "<friendlyName>Test inner %s</friendlyName><manufacturer>tests</manufacturer>"
             "<modelName>test-inner</modelName><UDN>uuid:test-inner-%s</UDN><serviceList>"
             "<service><serviceType>urn:schemas-mirq-test:service:Level:1</serviceType>"
             "<serviceId>urn:mirq-test:serviceId:Inner</serviceId><SCPDURL>/t/level.xml</SCPDURL>"
             "<controlURL>/c/inner</controlURL><eventSubURL>/e/inner</eventSubURL></service>"
             "</serviceList></device></deviceList></device></root>\n",
             instance, instance, instance, instance);
    /* Output to a pipe would be fully buffered, and a reader would not see the progress lines
       until the program ended. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Installed before the library starts, so a signal during the setup sets the flag and still
       leads to the orderly end below. */
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    UpnpapiDevice *dev = NULL;
    if (!check("UpnpapiInit", UpnpapiInit(app)) ||
        !check("UpnpapiAddDevice",
               UpnpapiAddDevice(id, "urn:schemas-mirq-test:device:Dimmer:1", NULL, on_action, NULL, 2, 500, &dev)))
        return 1;
    const char *services[] = {"urn:mirq-test:serviceId:Left", "urn:mirq-test:serviceId:Right",
                              "urn:mirq-test:serviceId:Inner"};
    /* The variables get their first values before UpnpapiSetInfo offers the device, so GetLevel
       has something to return from the first call on. */
    for (int i = 0; i < 3; i++)
        if (!check("UpnpapiSetVar", UpnpapiSetVar(dev, services[i], "Level", "0"))) return 1;
    /* The chain runs in order and ends at the first failure. The two constant texts pass sizeof
       minus one to leave out the closing NUL; the description needs strlen because its buffer is
       larger than its text. */
    if (!check("UpnpapiSetVar", UpnpapiSetVar(dev, PROBE, "Hidden", "h0")) ||
        !check("UpnpapiInitURLSupport", UpnpapiInitURLSupport(NULL, NULL, 0)) ||
        !check("UpnpapiSetDataForURL",
               UpnpapiSetDataForURL("/t/description.xml", description, strlen(description), 0)) ||
        !check("UpnpapiSetDataForURL", UpnpapiSetDataForURL("/t/level.xml", level_scpd, sizeof level_scpd - 1, 0)) ||
        !check("UpnpapiSetDataForURL", UpnpapiSetDataForURL("/t/probe.xml", probe_scpd, sizeof probe_scpd - 1, 0)) ||
        !check("UpnpapiSwitchActionSecure", UpnpapiSwitchActionSecure(dev, PROBE, "Secret", 1)) ||
        !check("UpnpapiSwitchGenaEventSecure", UpnpapiSwitchGenaEventSecure(dev, "Hidden", 1)) ||
        !check("UpnpapiSetSecureParam", UpnpapiSetSecureParam(dev, "alice", "pa:ss")) ||
        !check("UpnpapiCreateFullURL", UpnpapiCreateFullURL("/t/missing.xml", "127.0.0.1", 0, url, sizeof url)))
        return 1;
    /* The prefix has 12 characters and url at most 255, so 267 and the NUL fit into the 300 bytes
       of info. */
    snprintf(info, sizeof info, "description=%s", url);
    /* The result is printed and not checked, because this path was never given any data; the run
       goes on whatever comes back. */
    printf("test-device: unfetchable description -> %d\n", UpnpapiSetInfo(dev, info));
    if (!check("UpnpapiCreateFullURL", UpnpapiCreateFullURL("/t/description.xml", "127.0.0.1", 0, url, sizeof url)))
        return 1;
    snprintf(info, sizeof info, "description=%s", url);
    if (!check("UpnpapiSetInfo", UpnpapiSetInfo(dev, info))) return 1;
    /* Printed after the real description was accepted, so a reader can take this line as the sign
       that the device is ready. */
    printf("test-device: offered %s\n", id);
    while (!stopping) usleep(50 * 1000);
    /* Reached after a signal or a DEVICEDOWN. In the second case the library takes the device down
       itself, so the results of these calls do not decide the exit code. */
    UpnpapiRemoveDevice(dev);
    UpnpapiDeinit();
    printf("test-device: ended\n");
    return 0;
}
