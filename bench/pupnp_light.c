/*
 * pupnp-light: a binary light in one process on libupnp (pupnp), the second
 * reference of the host benchmark beside GUPnP's own light. It answers
 * SwitchPower's GetStatus and SetTarget, serves its description from the
 * library's web server on 127.0.0.1, prints "location URL" and runs until
 * SIGTERM or SIGINT.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <upnp.h>
#include <upnptools.h>

#define SWITCH_TYPE "urn:schemas-upnp-org:service:SwitchPower:1"

static const char description[] =
    "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:BinaryLight:1</deviceType><friendlyName>pupnp light</friendlyName>"
    "<manufacturer>bench</manufacturer><modelName>pupnp-light</modelName><UDN>uuid:pupnp-bench-light</UDN>"
    "<serviceList><service><serviceType>" SWITCH_TYPE
    "</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:SwitchPower</serviceId><SCPDURL>/SwitchPower.xml</SCPDURL>"
    "<controlURL>/control/SwitchPower</controlURL><eventSubURL>/event/SwitchPower</eventSubURL></service>"
    "</serviceList></device></root>\n";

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

static volatile int status; /* written and read on pupnp's worker threads only; a benchmark, no ordering needed */

static int on_event(Upnp_EventType type, const void *event, void *cookie) {
    (void)cookie;
    if (type != UPNP_CONTROL_ACTION_REQUEST) return 0;
    UpnpActionRequest *request = (UpnpActionRequest *)event;
    const char *name = UpnpActionRequest_get_ActionName_cstr(request);
    IXML_Document *result = NULL;
    if (strcmp(name, "GetStatus") == 0) {
        result = UpnpMakeActionResponse(name, SWITCH_TYPE, 1, "ResultStatus", status ? "1" : "0");
    } else if (strcmp(name, "SetTarget") == 0) {
        IXML_NodeList *values =
            ixmlDocument_getElementsByTagName(UpnpActionRequest_get_ActionRequest(request), "newTargetValue");
        IXML_Node *text = values ? ixmlNode_getFirstChild(ixmlNodeList_item(values, 0)) : NULL;
        const char *value = text ? ixmlNode_getNodeValue(text) : NULL;
        if (values) ixmlNodeList_free(values);
        if (value && (strcmp(value, "0") == 0 || strcmp(value, "1") == 0)) {
            status = value[0] == '1';
            result = UpnpMakeActionResponse(name, SWITCH_TYPE, 0, NULL);
        }
    }
    if (!result) {
        UpnpActionRequest_set_ErrCode(request, 402);
        UpnpActionRequest_strcpy_ErrStr(request, "Invalid Args");
        return 0;
    }
    UpnpActionRequest_set_ActionResult(request, result);
    UpnpActionRequest_set_ErrCode(request, UPNP_E_SUCCESS);
    return 0;
}

static int write_file(const char *dir, const char *name, const char *text, size_t size) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *file = fopen(path, "wb");
    if (!file) return 0;
    const int ok = fwrite(text, 1, size, file) == size;
    return fclose(file) == 0 && ok;
}

static void remove_files(const char *dir) {
    char path[512];
    snprintf(path, sizeof path, "%s/description.xml", dir);
    unlink(path);
    snprintf(path, sizeof path, "%s/SwitchPower.xml", dir);
    unlink(path);
    rmdir(dir);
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
    snprintf(dir, sizeof dir, "%s/pupnp-light-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(dir)) {
        perror("pupnp-light: mkdtemp");
        return 1;
    }
    int rc = write_file(dir, "description.xml", description, sizeof description - 1) &&
                     write_file(dir, "SwitchPower.xml", scpd, sizeof scpd - 1)
                 ? UpnpInit("127.0.0.1", 0)
                 : UPNP_E_FILE_READ_ERROR;
    UpnpDevice_Handle device = -1;
    char url[128];
    if (rc == UPNP_E_SUCCESS) rc = UpnpSetWebServerRootDir(dir);
    if (rc == UPNP_E_SUCCESS) {
        snprintf(url, sizeof url, "http://127.0.0.1:%u/description.xml", UpnpGetServerPort());
        rc = UpnpRegisterRootDevice(url, on_event, NULL, &device);
    }
    if (rc == UPNP_E_SUCCESS) rc = UpnpSendAdvertisement(device, 1800);
    if (rc == UPNP_E_SUCCESS) {
        printf("location %s\n", url);
        fflush(stdout);
        int signal_number;
        sigwait(&stop, &signal_number);
    } else {
        fprintf(stderr, "pupnp-light: %s (%d)\n", UpnpGetErrorMessage(rc), rc);
    }
    if (device != -1) UpnpUnRegisterRootDevice(device);
    UpnpFinish();
    remove_files(dir);
    return rc == UPNP_E_SUCCESS ? 0 : 1;
}
