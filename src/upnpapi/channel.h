// Module upnpapi: the control channel to the daemon (lifecycle, control
// socket, send path, request transaction, receiver and dispatcher threads)
// and the exported device operations.
#pragma once

#include "mirqutil.h"
#include "upnpapi.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct UpnpapiDevice;

constexpr size_t kMaxMessage = 8192;  // requests, payloads, datagrams, fields
constexpr size_t kAnswerSize = 2048;  // the dispatcher's answers
constexpr size_t kSocketAddressLength = 110;
constexpr unsigned char kMarker = 0x80;
// How long a request waits for its daemon, the send included; a send to a
// daemon whose queue is full blocks at most as long.
constexpr int kRequestWaitMs = 3000;

extern std::atomic<int> initialised;

// "/var/tmp/me_<name>.ctl", cut to 107 characters.
void upnpapi_socket_path(const char *name, char path[108]);

// Sends one datagram (marker, then `length` bytes of text) to the daemon,
// waiting at most kRequestWaitMs for room in its queue. A library code:
// UPNPAPI_OK, or UPNPAPI_ERR_SEND.
int upnpapi_send_ctl(const char *msg_text, size_t length);
// The dispatcher's sends. A library code: as upnpapi_send_ctl, or
// UPNPAPI_ERR_TOO_LONG, with nothing sent, beyond kMaxMessage bytes.
int upnpapi_send_reply(const char *msg_text, size_t length);
// "<keyword>:<field1>:<field2>:<code>" into `answer`, the fields in the
// escaped form they came in. The length to send (the text and its NUL), or
// 0 when it does not fit: a cut answer would carry a cut request number,
// which could answer another request, so it is not sent.
size_t upnpapi_format_answer(char *answer, size_t size, const char *keyword, const char *field1, const char *field2,
                             uint32_t code);
// The text escaped for ':' into `buffer` (kMaxMessage bytes), "" for null;
// null when the escaped form does not fit. Such a text could never go into
// one datagram, and neither an empty field nor the text itself (its ':'
// would split the field) may stand in for it.
const char *upnpapi_escape_field(const char *text, char *buffer);

// One request to the daemon: numbered, recorded, sent and waited for. A
// library code: the daemon's verdict (UPNPAPI_OK or UPNPAPI_ERR_FAILED), or
// why there is none (UPNPAPI_ERR_FAILED, _NOT_FOUND, _TOO_LONG, _SEND,
// _TIMEOUT).
int upnpapi_transact(UpnpapiDevice *device, const char *request_format, const char *payload, stringlist **values_out);
// A receiver has begun, or ended, reading the daemon's replies; the end
// wakes every waiting request, which then returns UPNPAPI_ERR_TIMEOUT.
void upnpapi_replies_opened();
void upnpapi_replies_closed();

// One datagram as received from `sender` (a socket path, or null when the
// sender has none); the receiver thread's whole handling of it.
void upnpapi_handle_datagram(unsigned char *buffer, ssize_t length, const char *sender);
// Fields 1 to 9 of the text into the destinations given (kMaxMessage bytes
// each); a field the text lacks leaves its destination alone. Always 0.
int upnpapi_copy_fields(const char *msg_text, char *dest_1, char *dest_2, char *dest_3, char *dest_4, char *dest_5,
                        char *dest_6, char *dest_7, char *dest_8, char *dest_9);

void upnpapi_wake_dispatcher();

// Credentials for the embedded web server, from a "SETAUTH" info. A library
// code, as upnpapiurl_hand_over_auth returns it.
int upnpapi_set_web_auth(const char *user, const char *password);

// The application name of the running library, or null.
const char *upnpapi_app_name();

class ControlSocket;
// One pass of the receiver: waits up to a second for one datagram. Always 0.
int upnpapi_receive_once(const ControlSocket &socket);

// The exported operations, behind the C entry points: library codes, as
// include/upnpapi.h describes them.
int upnpapi_init(const char *name);
int upnpapi_deinit();
int upnpapi_add_device_common(const char *device_id, const char *reg_text, const char *reg_extra, stringlist *reg_list,
                              UpnpapiActionFunc action_func, void *app_context, int32_t retries, int32_t retry_delay_ms,
                              UpnpapiDevice **device_out, uint32_t reg_number);
int upnpapi_remove_device(UpnpapiDevice *device);
int upnpapi_set_var(UpnpapiDevice *device, const char *service, const char *variable, const char *new_value);
int upnpapi_get_var(UpnpapiDevice *device, const char *service, const char *variable, char *value_buf,
                    uint32_t value_size);
int upnpapi_send_info(UpnpapiDevice *device, const char *info, int escape);
int upnpapi_set_info_callback(UpnpapiDevice *device, UpnpapiInfoFunc info_func);
int upnpapi_switch_action_secure(UpnpapiDevice *device, const char *service, const char *action, int32_t secure);
int upnpapi_switch_gena_event_secure(UpnpapiDevice *device, const char *event_var, int32_t secure);
int upnpapi_set_secure_param(UpnpapiDevice *device, const char *user, const char *password);
