// The top of the channel: the receiver thread routes the daemon's datagrams
// into the registry, and the dispatcher thread hands the queued messages and
// device-downs to the application and answers the daemon.
#pragma once

#include "upnpapi.h"
#include "wire/message_fields.h"

#include <sys/types.h>

class ControlSocket;

// The thread entries, as channel_thread_start runs them. Always 0.
int dispatch_receiver_main(void *arg);
int dispatch_dispatcher_main(void *arg);

// Reads one datagram, waiting up to the socket's receive time-out (a
// second), and handles it if it came from the daemon: a pass of the
// receiver, and a read of a requester whose turn it is.
void dispatch_receive_one(const ControlSocket &socket);

// One datagram as received from `sender` (a socket path, or null when the
// sender has none); the receiver thread's whole handling of it.
void dispatch_datagram(unsigned char *buffer, ssize_t length, const char *sender);

// Ends the dispatcher's wait at once.
void dispatch_wake();
// The dispatcher's work, one item per pass until no device has any.
void dispatch_work();

// One action or info message, as the receiver split it, to its callback,
// and the callback's result to the daemon.
void dispatch_action(const MessageFields &fields, UpnpapiActionFunc action_func, void *app_context,
                     UpnpapiDevice *device);
void dispatch_info(const MessageFields &fields, UpnpapiInfoFunc info_func, void *app_context, UpnpapiDevice *device);
// The last call of a device taken down by the daemon: the action
// "DEVICEDOWN" (fields 3 and 5 "0.0.0.0", field 6 "0", no arguments), its
// result answered as "ACTION_RESP:0:0:<result>", 1 without a callback.
void dispatch_device_down(UpnpapiActionFunc action_func, void *app_context, UpnpapiDevice *device);
