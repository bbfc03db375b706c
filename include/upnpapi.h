/*
 * upnpapi.h - offer UPnP devices through the local UPnP daemon.
 *
 * The library is the application's end of a control channel to the UPnP
 * daemon upnpd (Unix-domain datagram sockets under /var/tmp). Every function
 * returns one of the UPNPAPI_* result codes and nothing throws. It prints
 * one line of UpnpapiInit on stdout, "create sema UPNPAPI_DATA_<name>", and
 * one on stderr when MIRQ_UPNPD_USER (below) names no user; nothing else.
 *
 * Threads: the library runs a receiver and a dispatcher thread, and a web
 * server thread with URL support. Action and info callbacks run on the
 * dispatcher thread, one at a time, with no library lock held; they may call
 * every function of this header, including those that wait for the daemon.
 * Requests to the daemon block the calling thread for at most about 3 s,
 * the wait for room in a busy daemon's queue included. Messages of the
 * daemon are dispatched in the order they arrived, across all devices.
 * Until then they wait in their device's queue: at most 256 messages or
 * 32,768 fields per device; an action or info message beyond that is
 * answered 2 by the library, without a call.
 * The library's threads take the process's default stack size, but at least
 * 256 KB, so callbacks have that much whatever the stack limit.
 *
 * The daemon is heard only from its socket path and from a trusted user:
 * root, the application's own user, or the platform's daemon user (the build
 * option MIRQ_UPNPD_USER, or the environment variable MIRQ_UPNPD_USER read by
 * UpnpapiInit; a user name or uid).
 *
 * The library carries the daemon's texts and codes; what fields 3 to 6 of
 * an action, an action's result, the device strings and the daemon's reply
 * codes mean is the daemon's to define. The comments below name the
 * conventions of the host daemon upnpd-host where they say more.
 */
#ifndef UPNPAPI_H
#define UPNPAPI_H

#include <stdint.h>

/* The library's version; the major number is the soname's. */
#define UPNPAPI_VERSION_MAJOR 2
#define UPNPAPI_VERSION_MINOR 0
#define UPNPAPI_VERSION_PATCH 0

#if defined(UPNPAPI_BUILDING)
#define UPNPAPI_EXPORT __attribute__((visibility("default")))
#else
#define UPNPAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define UPNPAPI_OK 0            /* success */
#define UPNPAPI_ERR_FAILED 1    /* general failure; also the daemon's refusal */
#define UPNPAPI_ERR_RESOURCE 2  /* URL support semaphore missing, or the web server refused */
#define UPNPAPI_ERR_NOT_FOUND 5 /* the device is not, or no longer, registered */
#define UPNPAPI_ERR_SEND 6      /* the datagram cannot be sent */
/* ERR_SEND also when the daemon's socket is a symlink or its owner is not trusted. */
#define UPNPAPI_ERR_TIMEOUT 7   /* no reply within the wait */
#define UPNPAPI_ERR_NOT_INIT 8  /* the library is not initialised */
#define UPNPAPI_ERR_PARAM 9     /* a required argument is missing */
#define UPNPAPI_ERR_TOO_LONG 10 /* the message does not fit into one datagram, a URL its buffer */

/* The longest application name: its socket path must fit into sun_path. */
#define UPNPAPI_MAX_NAME_LENGTH 91

/* Flags of UpnpapiInitURLSupport. */
#define UPNPAPI_URL_AUTH_ALL 1u    /* credentials protect every URL, not only protected ones */
#define UPNPAPI_URL_AUTH_DIGEST 2u /* HTTP Digest instead of Basic */

/* Flags of UpnpapiSetDataForURL. */
#define UPNPAPI_URL_PROTECTED 1u /* the URL needs the credentials */
#define UPNPAPI_URL_WRITABLE 2u  /* HTTP PUT and POST replace its content */

struct stringlist; /* the platform's string list (mirqutil.h) */

/* A registered device. The handle stays valid until UpnpapiRemoveDevice, or
 * until the device is destroyed after the daemon took it down (the action
 * callback then sees the action "DEVICEDOWN" as its last call). */
typedef struct UpnpapiDevice UpnpapiDevice;

/* One argument of an action, in the order of the message. */
typedef struct ActionArg {
    struct ActionArg *next;
    char *arg_name;
    char *arg_value;
} ActionArg;

/* Action callback, run on the dispatcher thread. The texts and the argument
 * list belong to the library and are valid only during the call; any text
 * may be null. Fields 3, 5 and 6 are the daemon's; with upnpd-host msg_field3
 * is the control point's IP address, msg_field5 the UDN of the device that
 * holds the service, msg_field6 the serviceId of the service, and args the
 * in-arguments in the SCPD's order. The synthetic "DEVICEDOWN" of the library
 * gives "0.0.0.0", "0.0.0.0", "0" and no arguments. The result goes to the
 * daemon as an unsigned 32-bit number, which it interprets; upnpd-host takes
 * 0 as success (and answers a Get action from the stored variables), 401,
 * 402, 501 or 600-899 as that UPnP error, anything else as 501. A device
 * registered without a callback gets its actions answered 2 by the library. */
typedef int32_t (*UpnpapiActionFunc)(void *app_context, UpnpapiDevice *device,
                                     const char *msg_field3, const char *msg_field5,
                                     const char *msg_field6, const char *action_name, int arg_count,
                                     ActionArg *args);

/* Info callback, run on the dispatcher thread; info_text is never null. */
typedef int32_t (*UpnpapiInfoFunc)(void *app_context, UpnpapiDevice *device, const char *info_text);

/* Starts the library under the application name: binds
 * /var/tmp/me_<name>.ctl (taking over a file a dead process left) and starts
 * the receiver and dispatcher threads. OK; ERR_PARAM, with nothing bound,
 * for a null or empty name, one with '/', the daemon's own name "upnpd", or
 * one longer than UPNPAPI_MAX_NAME_LENGTH; ERR_FAILED when already
 * initialised, the name is in use by a live process, or a resource is
 * missing. */
UPNPAPI_EXPORT int UpnpapiInit(const char *name);

/* Stops the threads (waiting at most about 2 s for each), closes and removes
 * the control socket. Registered devices stay known to the library and to
 * the daemon. The receiver is stopped after the dispatcher, so a request that
 * a running callback made still gets its answer; a request still waiting
 * once the receiver has gone returns ERR_TIMEOUT at once. Called from a
 * callback, it does not wait for the dispatcher (its own thread), which ends
 * when the callback returns; the action that callback handles is then not
 * answered. Always OK. */
UPNPAPI_EXPORT int UpnpapiDeinit(void);

/* Registers a device with the daemon. device_id and reg_text are required;
 * reg_extra may be null. Both travel unescaped: a ':' in reg_extra still
 * returns OK but the daemon reads other fields, so texts with ':' belong into
 * the list of UpnpapiAddDeviceEx2 (the examples send the device type as
 * reg_text). Actions may arrive as soon as the daemon has taken the
 * registration, before this call returns: set the initial variables before
 * publishing the device; the host daemon offers it once it gets the info text
 * "description=URL" (UpnpapiSetInfo). After a time-out the request is
 * repeated `retries` times, sleeping retry_delay_ms after each time-out (a
 * negative delay is none). The identifier is kept and sent with ':' and '\'
 * escaped and cut to 31 characters of that form (never inside an escape);
 * identifiers whose cut forms are equal are one device. On OK the handle is
 * stored at *device_out. ERR_FAILED: a device with this identifier exists,
 * or the daemon refused. ERR_PARAM: a required argument is missing,
 * device_out is null, or retry_delay_ms is beyond 2147483 ms. */
UPNPAPI_EXPORT int UpnpapiAddDevice(const char *device_id, const char *reg_text,
                                    const char *reg_extra, UpnpapiActionFunc action_func,
                                    void *app_context, int32_t retries, int32_t retry_delay_ms,
                                    UpnpapiDevice **device_out);

/* As UpnpapiAddDevice, sending reg_number first in the registration. */
UPNPAPI_EXPORT int UpnpapiAddDeviceEx(const char *device_id, const char *reg_text,
                                      const char *reg_extra, UpnpapiActionFunc action_func,
                                      void *app_context, int32_t retries, int32_t retry_delay_ms,
                                      UpnpapiDevice **device_out, uint32_t reg_number);

/* As UpnpapiAddDeviceEx, with a list of extra strings. The list stays the
 * caller's, but the texts of its elements are replaced by escaped allocator
 * copies and the old texts are freed: they must be allocator blocks (as
 * stringlist_append_string makes them), no pointer to them may be kept, and a
 * list used again sends doubly escaped texts. Build one list per call. */
UPNPAPI_EXPORT int UpnpapiAddDeviceEx2(const char *device_id, const char *reg_text,
                                       const char *reg_extra, struct stringlist *reg_list,
                                       UpnpapiActionFunc action_func, void *app_context,
                                       int32_t retries, int32_t retry_delay_ms,
                                       UpnpapiDevice **device_out, uint32_t reg_number);

/* Tells the daemon the device goes and destroys it, whatever the daemon
 * answers. Returns the daemon's verdict, or ERR_FAILED when the handle was no
 * longer registered. The handle is invalid afterwards. */
UPNPAPI_EXPORT int UpnpapiRemoveDevice(UpnpapiDevice *device);

/* Requests (UpnpapiSetVar to UpnpapiSetSecureParam): texts that do not fit
 * into one datagram give ERR_TOO_LONG before the device is looked at and
 * before a sequence number is used, so a handle that is no longer registered
 * then gets ERR_TOO_LONG, not ERR_FAILED. */

/* Sets a state variable in the daemon. service may be null. */
UPNPAPI_EXPORT int UpnpapiSetVar(UpnpapiDevice *device, const char *service, const char *variable,
                                 const char *new_value);

/* Reads a state variable. The value is copied into value_buf (at most
 * value_size - 1 characters and a NUL: "100" needs char[4]) only when the
 * daemon's answer names the same variable and, unless service is null, the
 * same service (letter case ignored). OK does not say a value was copied: a
 * null value_buf, a value_size of 0 or an answer for another service or
 * variable leave value_buf as it was. Put a marker into value_buf first to
 * tell. */
UPNPAPI_EXPORT int UpnpapiGetVar(UpnpapiDevice *device, const char *service, const char *variable,
                                 char *value_buf, uint32_t value_size);

/* Sends an info text to the daemon. ERR_FAILED when device or info is null. */
UPNPAPI_EXPORT int UpnpapiSetInfo(UpnpapiDevice *device, const char *info);

/* Sets (or, with null, removes) the device's info callback. Sends nothing. */
UPNPAPI_EXPORT int UpnpapiSetInfocbFunc(UpnpapiDevice *device, UpnpapiInfoFunc info_func);

/* Switches the secure flag of an action; action is required and not empty. */
UPNPAPI_EXPORT int UpnpapiSwitchActionSecure(UpnpapiDevice *device, const char *service,
                                             const char *action, int32_t secure);

/* Switches the secure flag of an evented variable. */
UPNPAPI_EXPORT int UpnpapiSwitchGenaEventSecure(UpnpapiDevice *device, const char *event_var,
                                                int32_t secure);

/* Sets the user name and password for the daemon's secure operations. */
UPNPAPI_EXPORT int UpnpapiSetSecureParam(UpnpapiDevice *device, const char *user,
                                         const char *password);

/* Starts the embedded web server, configured from the daemon's strings for
 * the most recently registered device. With neither user nor password the
 * daemon's default credentials apply; a password alone goes with the user
 * name "trel". Without a user and a password (none given, the daemon's empty,
 * or cleared by a later "SETAUTH" of the daemon) protected URLs answer 401
 * to every client. flags: UPNPAPI_URL_AUTH_*. ERR_NOT_FOUND without a
 * device, ERR_FAILED when it already runs, ERR_RESOURCE when a semaphore is
 * missing or the web server does not come up (the listen setting is not
 * usable, the port is taken).
 * The server stops with UpnpapiDeinit or when the last device goes. A server
 * that is still ending is waited for (about 2 s at most) and the start goes
 * on: with no device left that gives ERR_NOT_FOUND, not ERR_FAILED. */
UPNPAPI_EXPORT int UpnpapiInitURLSupport(const char *user, const char *password, uint32_t flags);

/* Builds "http://<address>:<port>/<path>" (https with secure non-zero) into
 * buffer. address is an IPv4 or IPv6 literal, the one at which control
 * points reach this host. ERR_FAILED when URL support does not run or has no
 * such port; ERR_TOO_LONG when the URL does not fit (buffer then holds its
 * first buffer_size - 1 characters). */
UPNPAPI_EXPORT int UpnpapiCreateFullURL(const char *path, const char *address, int secure,
                                        char *buffer, uint32_t buffer_size);

/* Publishes a copy of size bytes of data at url_text (size 0 withdraws it).
 * flags: UPNPAPI_URL_*. ERR_RESOURCE when the web server refused. */
UPNPAPI_EXPORT int UpnpapiSetDataForURL(const char *url_text, const void *data, uint32_t size,
                                        uint32_t flags);

/* Copies at most size bytes of what is published at url_text into buffer and
 * stores the full length at *length. ERR_RESOURCE when nothing is published
 * there. */
UPNPAPI_EXPORT int UpnpapiGetDataFromURL(const char *url_text, void *buffer, uint32_t size,
                                         uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif /* UPNPAPI_H */
