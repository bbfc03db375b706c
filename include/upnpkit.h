/*
 * upnpkit.h - the hard parts every real device class needs, on top of
 * upnpapi.h: XML escaping, the AV services' LastChange, a device keeper that
 * brings a device back after a daemon restart, answers with out-arguments,
 * and the room a value has in one datagram.
 *
 * The kit (libmirqupnpkit.so.1) uses only the functions of upnpapi.h, so it
 * works with any build of libmirqupnpapi. Every function returns one of the
 * UPNPAPI_* result codes and nothing throws; the kit prints nothing.
 *
 * Threads: each kit device has one keeper thread. It checks once a second
 * that the daemon still knows the device (a GETVAR of the variable with the
 * shortest value the device set; a device that set none is not checked),
 * checks at once when the daemon's socket file is created anew, and
 * sends the pending LastChange changes, at most once per moderation period.
 * It sleeps otherwise. Action, info and restored callbacks get the kit
 * device; every function here may be called from any thread and from those
 * callbacks, except UpnpkitRemoveDevice from the restored callback.
 */
#ifndef UPNPKIT_H
#define UPNPKIT_H

#include <stdint.h>
#include <upnpapi.h>

#define UPNPKIT_VERSION_MAJOR 1
#define UPNPKIT_VERSION_MINOR 0
#define UPNPKIT_VERSION_PATCH 0

#if defined(UPNPKIT_BUILDING)
#define UPNPKIT_EXPORT __attribute__((visibility("default")))
#else
#define UPNPKIT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- XML escaping ---------------------------------------------------------
 * Text: & < > " ' become &amp; &lt; &gt; &quot; &apos;. Attribute values:
 * those and newline, tab and carriage return as &#10; &#9; &#13;, which an
 * XML reader would otherwise turn into spaces. *needed (may be null) gets
 * the size the result needs, its NUL included. OK; ERR_TOO_LONG when it
 * does not fit into buffer_size (buffer then holds an empty text, never a
 * cut one); ERR_PARAM for a null text, or a null buffer with a size. */
UPNPKIT_EXPORT int UpnpkitEscapeText(const char *text, char *buffer, uint32_t buffer_size,
                                     uint32_t *needed);
UPNPKIT_EXPORT int UpnpkitEscapeAttribute(const char *text, char *buffer, uint32_t buffer_size,
                                          uint32_t *needed);

/* --- Limits ---------------------------------------------------------------
 * The longest value that the variable of this device and service can have:
 * both the SETVAR request and the daemon's GETVAR answer fit into one
 * datagram. It counts the value as it travels, where every ':' and '\'
 * takes two characters. device_id is the identifier given at registration;
 * service may be null. ERR_PARAM for a null device_id, variable or room. */
UPNPKIT_EXPORT int UpnpkitValueRoom(const char *device_id, const char *service,
                                    const char *variable, uint32_t *room);

/* --- The device keeper ----------------------------------------------------
 * A kit device registers with the daemon and keeps what the application
 * gave it: the registration, the variables it set, the info texts of the
 * form key=value (the latest per key), the secure switches and credentials,
 * the info callback, URL support and the documents published through it,
 * and the description path. When the daemon no longer knows the device (a
 * restarted daemon refuses it, or there was no daemon and now there is one)
 * the keeper registers it again and replays all of that in the daemon
 * restart order, the description last; then the restored callback runs. A
 * daemon that does not answer in time is waited for and never sent the
 * device again. */
typedef struct UpnpkitDevice UpnpkitDevice;

/* As UpnpapiActionFunc, with the kit device. */
typedef int32_t (*UpnpkitActionFunc)(void *app_context, UpnpkitDevice *device,
                                     const char *msg_field3, const char *msg_field5,
                                     const char *msg_field6, const char *action_name, int arg_count,
                                     ActionArg *args);
typedef int32_t (*UpnpkitInfoFunc)(void *app_context, UpnpkitDevice *device, const char *info_text);
/* After a replay, on the keeper thread: result is OK or the first failure. */
typedef void (*UpnpkitRestoredFunc)(void *app_context, UpnpkitDevice *device, int result);

/* Registers as UpnpapiAddDeviceEx2 (UpnpapiAddDeviceEx without a list)
 * and starts the keeper. reg_list is a null-terminated array of the extra
 * strings, or null for none; the kit builds the platform's string list from
 * it for each registration. The texts are copied. The device is passed to
 * callbacks that come before this call returns, too. */
UPNPKIT_EXPORT int UpnpkitAddDevice(const char *device_id, const char *reg_text,
                                    const char *reg_extra, const char *const *reg_list,
                                    uint32_t reg_number, UpnpkitActionFunc action_func,
                                    void *app_context, int32_t retries, int32_t retry_delay_ms,
                                    UpnpkitDevice **device_out);

/* Stops the keeper, removes the device from the daemon and frees it with
 * its LastChange builders. Returns UpnpapiRemoveDevice's result. Allowed in
 * the device's own action callback; from another thread it waits for an
 * action callback of the device that runs then to return (so a DEVICEDOWN
 * callback may signal the removal), and no other thread may use the device
 * meanwhile. */
UPNPKIT_EXPORT int UpnpkitRemoveDevice(UpnpkitDevice *device);

UPNPKIT_EXPORT int UpnpkitSetRestoredFunc(UpnpkitDevice *device, UpnpkitRestoredFunc restored_func);

/* As the upnpapi.h functions of the same names. What they set is kept for
 * a replay when the daemon accepted it, or when no device is registered
 * right now (they then return UPNPAPI_ERR_SEND, and the keeper sends it
 * later). UpnpkitSetVar sends nothing when the variable has that value
 * already. The description URL belongs to UpnpkitPublish, which makes it
 * anew for each replay, not to UpnpkitSetInfo. */
UPNPKIT_EXPORT int UpnpkitSetVar(UpnpkitDevice *device, const char *service, const char *variable,
                                 const char *value);
UPNPKIT_EXPORT int UpnpkitSetInfo(UpnpkitDevice *device, const char *info);
UPNPKIT_EXPORT int UpnpkitSetInfocbFunc(UpnpkitDevice *device, UpnpkitInfoFunc info_func);
UPNPKIT_EXPORT int UpnpkitSwitchActionSecure(UpnpkitDevice *device, const char *service,
                                             const char *action, int32_t secure);
UPNPKIT_EXPORT int UpnpkitSwitchGenaEventSecure(UpnpkitDevice *device, const char *event_var,
                                                int32_t secure);
UPNPKIT_EXPORT int UpnpkitSetSecureParam(UpnpkitDevice *device, const char *user,
                                         const char *password);
UPNPKIT_EXPORT int UpnpkitInitURLSupport(UpnpkitDevice *device, const char *user,
                                         const char *password, uint32_t flags);
UPNPKIT_EXPORT int UpnpkitSetDataForURL(UpnpkitDevice *device, const char *url_text,
                                        const void *data, uint32_t size, uint32_t flags);

/* Sends the info text "description=http://ADDRESS:PORT/PATH", the URL made
 * by UpnpapiCreateFullURL (made anew at each replay: the port may change).
 * Returns the daemon's verdict (upnpd-host: OK once the device is offered). */
UPNPKIT_EXPORT int UpnpkitPublish(UpnpkitDevice *device, const char *path, const char *address);

/* --- Out-arguments --------------------------------------------------------
 * The daemon answers an action's out-arguments from the current values of
 * their relatedStateVariable once the callback returned 0. UpnpkitAnswer
 * sets, for each out-argument, its related variable to the value (only those
 * that change travel), so a callback answers with one call and returns 0.
 * ERR_PARAM when two out-arguments name the same variable with different
 * values: the daemon would give both the same one. */
typedef struct UpnpkitOutArg {
    const char *argument;         /* the out-argument's name */
    const char *related_variable; /* its relatedStateVariable in the SCPD */
    const char *value;
} UpnpkitOutArg;

UPNPKIT_EXPORT int UpnpkitAnswer(UpnpkitDevice *device, const char *service,
                                 const UpnpkitOutArg *out_args, uint32_t count);

/* --- LastChange -----------------------------------------------------------
 * The AV services' evented variable LastChange. Changes are kept per
 * InstanceID and channel; the keeper sends them merged, at most once per
 * moderation period (default 200 ms), the latest value of each variable
 * winning, as <Event xmlns="NAMESPACE"><InstanceID val="0">
 * <Volume channel="Master" val="..."/></InstanceID></Event>.
 *
 * Each send stores the full state as the variable's value, which a new
 * subscriber gets as its initial event, and sends the changes alone as the
 * event through the info text "event=SERVICE VARIABLE VALUE" (upnpd-host;
 * a daemon that ignores it sends the full state as the event). Changes that
 * do not fit into one info text go out as several events. */
#define UPNPKIT_AVT_NAMESPACE "urn:schemas-upnp-org:metadata-1-0/AVT/"
#define UPNPKIT_RCS_NAMESPACE "urn:schemas-upnp-org:metadata-1-0/RCS/"

typedef struct UpnpkitLastChange UpnpkitLastChange;

/* A builder for the LastChange of service_id, freed with the device. */
UPNPKIT_EXPORT int UpnpkitLastChangeNew(UpnpkitDevice *device, const char *service_id,
                                        const char *event_namespace, UpnpkitLastChange **out);
/* 0: every change is sent at once. */
UPNPKIT_EXPORT int UpnpkitLastChangeSetModeration(UpnpkitLastChange *last_change,
                                                  uint32_t period_ms);

/* Records a change; channel may be null (the variable has none). The change
 * is refused with ERR_TOO_LONG, and not kept, when the full state with it no
 * longer fits into the variable (UpnpkitValueRoom) or the change alone not
 * into one event. */
UPNPKIT_EXPORT int UpnpkitLastChangeSet(UpnpkitLastChange *last_change, uint32_t instance_id,
                                        const char *variable, const char *channel,
                                        const char *value);

/* Sends the pending changes now, whatever the moderation period (before
 * UpnpkitPublish, so the first subscribers get the initial state). */
UPNPKIT_EXPORT int UpnpkitLastChangeFlush(UpnpkitLastChange *last_change);

/* The full state as the Event XML into buffer, as the escape functions do. */
UPNPKIT_EXPORT int UpnpkitLastChangeState(UpnpkitLastChange *last_change, char *buffer,
                                          uint32_t buffer_size, uint32_t *needed);

#ifdef __cplusplus
}
#endif

#endif /* UPNPKIT_H */
