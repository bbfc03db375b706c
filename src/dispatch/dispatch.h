// The top of the channel: the receiver thread routes the daemon's datagrams
// into the registry, and the dispatcher thread hands the queued messages and
// device-downs to the application and answers the daemon.
#pragma once

#include "upnpapi.h"
#include "wire/message_fields.h"
#include "wire/message_text.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

class ControlSocket;

// The thread entries, as channel_thread_start runs them. Always 0.
int dispatch_receiver_main(void *arg);
int dispatch_dispatcher_main(void *arg);

// Buffers for reading up to kReceiveBatch datagrams in one call; one set
// per run, used by whoever reads the socket, so that no caller's stack
// holds them.
constexpr unsigned kReceiveBatch = 16;
struct ReceiveBatch {
    mmsghdr headers[kReceiveBatch];
    iovec pieces[kReceiveBatch];
    sockaddr_un senders[kReceiveBatch];
    // Room for the credentials alone: descriptors sent along do not fit,
    // so the kernel closes them instead of handing them to us.
    alignas(cmsghdr) unsigned char controls[kReceiveBatch][CMSG_SPACE(sizeof(ucred))];
    unsigned char texts[kReceiveBatch][kMaxMessage];
};

// Reads the datagrams that wait, a batch at most and without waiting, and
// handles those that came from the daemon; how many were read (0 when none
// waited).
unsigned dispatch_receive_batch(const ControlSocket &socket, ReceiveBatch &batch);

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
