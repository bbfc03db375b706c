// The receiver thread: the reader of the control socket while no requester
// reads it (read_turn.h). It takes one datagram per pass, accepts it only
// from the daemon's socket and a trusted user, and routes it to a waiting
// request, the event queue or the device-down flag.
#include "dispatch.h"
#include "read_turn.h"

#include "registry/registry.h"
#include "thread/channel_thread.h"
#include "wire/control_socket.h"
#include "wire/daemon_user.h"
#include "wire/message_fields.h"
#include "wire/message_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

enum class Keyword { AddDevReply, RemoveDevReply, SetVarReply, GetVarReply, SetInfoReply, Action, Info, DevDown, None };

struct KeywordEntry {
    const char *text;
    Keyword keyword;
};

// Compared in this order; the first match decides.
constexpr KeywordEntry kKeywords[] = {
    {"ADDDEV_RESP:", Keyword::AddDevReply},
    {"REMOVEDEV_RESP:", Keyword::RemoveDevReply},
    {"SETVAR_RESP:", Keyword::SetVarReply},
    {"GETVAR_RESP:", Keyword::GetVarReply},
    {"SETINFO_RESP:", Keyword::SetInfoReply},
    {"ACTION:", Keyword::Action},
    {"SETINFOP:", Keyword::Info},
    {"DEVDOWN:", Keyword::DevDown},
};

Keyword recognise(const char *text) {
    for (const KeywordEntry &entry : kKeywords)
        if (strncasecmp(text, entry.text, std::strlen(entry.text)) == 0) return entry.keyword;
    return Keyword::None;
}

const char *daemon_path() {
    static const struct Path {
        char text[108];
        Path() { wire_socket_path("upnpd", text); }
    } path;
    return path.text;
}

// False for a negative number or one beyond 32 bits: no request was ever
// sent with it, and wrapping it round would hand the reply to another.
bool read_sequence(const char *field, uint32_t *seq) {
    while (std::isspace(static_cast<unsigned char>(*field))) ++field;
    if (*field == '-') return false;
    errno = 0;
    unsigned long long value = std::strtoull(field, nullptr, 10);
    if (errno == ERANGE || value > UINT32_MAX) return false;
    *seq = static_cast<uint32_t>(value);
    return true;
}

// A daemon's code that is not a number is a failure, not 0.
constexpr int32_t kNotACode = INT32_MIN;

// Decimal in the manner of atoi, without its overflow; the empty field is 0
// (success), and a field with anything but white space around the number
// is no code.
int32_t read_code(const char *field) {
    while (std::isspace(static_cast<unsigned char>(*field))) ++field;
    if (!*field) return 0;
    char *end = nullptr;
    long value = std::strtol(field, &end, 10);
    if (end == field) return kNotACode;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end) return kNotACode;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void complete(UpnpapiDevice *device, const char *seq_field, const char *code_field, const stringlist *values) {
    uint32_t seq = 0;
    if (read_sequence(seq_field, &seq)) registry_complete_pending(device, seq, read_code(code_field), values);
}

// Fields 1 and 2 of the daemon's messages travel escaped; the kept
// identifier is in that form too.
const char *escaped(const char *plain, char *buffer) {
    return QuoteSpecials(plain, ":", buffer, kMaxMessage) ? buffer : plain;
}

UpnpapiDevice *find_device(const char *field1) {
    char identifier[kMaxMessage];
    return registry_find_device(escaped(field1, identifier));
}

// Field 1 is the device's identifier, 2 the request number, 3 the code.
constexpr unsigned kIdentifier = 1;
constexpr unsigned kSequence = 2;
constexpr unsigned kCode = 3;
constexpr unsigned kFirstValue = 4;  // of a reply's values, and of the device strings

void store_device_strings(const MessageFields &fields) {
    UpnpapiDevice *device = find_device(fields.text(kIdentifier));
    if (!device) return;
    const char *texts[kDeviceStrings];
    for (unsigned i = 0; i < kDeviceStrings; ++i) texts[i] = fields.text(kFirstValue + i);
    registry_set_device_strings(device, texts);
    complete(device, fields.text(kSequence), fields.text(kCode), nullptr);
}

// The device is found in the same hold of the registry that completes its
// entry, which takes the values.
void complete_reply(const MessageFields &fields, stringlist *values) {
    char identifier[kMaxMessage];
    uint32_t seq = 0;
    if (read_sequence(fields.text(kSequence), &seq))
        registry_complete_pending_of(escaped(fields.text(kIdentifier), identifier), seq, read_code(fields.text(kCode)),
                                     values);
    else
        stringlist_free(&values);
}

void complete_getvar(const MessageFields &fields) {
    // Three values or none: a list short of one would shift the value into
    // the place of the variable's name.
    stringlist *values = nullptr;
    for (unsigned i = kFirstValue; i < kFirstValue + 3; ++i) {
        if (stringlist_append_string(&values, fields.text(i)) != 0) {
            stringlist_free(&values);
            break;
        }
    }
    complete_reply(fields, values);
}

void queue_or_refuse(int32_t kind, MessageFields &fields) {
    UpnpapiDevice *device = find_device(fields.text(kIdentifier));
    if (device && registry_queue_event(device, kind, fields) == RegistryStatus::Done) {
        dispatch_wake();
        return;
    }
    char field1[kMaxMessage], field2[kMaxMessage], answer[kMaxMessage];
    const char *answer_keyword = kind == kEventAction ? keyword::kActionAnswer : keyword::kInfoAnswer;
    if (size_t length =
            wire_format_answer(answer, sizeof answer, answer_keyword, escaped(fields.text(kIdentifier), field1),
                               escaped(fields.text(kSequence), field2), 2u))
        wire_send(answer, length);
}

void mark_down(const MessageFields &fields) {
    char identifier[kMaxMessage];
    if (registry_mark_down(escaped(fields.text(kIdentifier), identifier)) == RegistryStatus::Done) dispatch_wake();
}

// A path is anyone's to bind in a mount namespace of their own: the sender
// is the daemon only when it runs as a trusted user, and the daemon's
// socket belongs to one. A daemon that bound as root and then dropped to
// the daemon user is both. A stranger's datagram makes the next check look
// at the socket's file again.
bool from_trusted_daemon(msghdr &header) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        if (daemon_user_trusted(credentials.uid)) return daemon_socket_trusted();
        break;
    }
    daemon_socket_distrust();
    return false;
}

}  // namespace

void dispatch_receive_one(const ControlSocket &socket) {
    // A blocking receive, bounded by the socket's receive time-out: one
    // syscall per datagram. A pending error condition fails it and is
    // cleared with it.
    // Left uninitialised: the handling ends the text within the bytes
    // received and reads nothing past them.
    unsigned char buffer[kMaxMessage];
    sockaddr_un from{};
    iovec piece{buffer, sizeof buffer};
    // Room for the credentials alone: descriptors sent along do not fit, so
    // the kernel closes them instead of handing them to us.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(socket.fd(), &header, 0);
    if (n <= 1 || !from_trusted_daemon(header)) return;
    char sender[sizeof from.sun_path + 1] = {};
    const size_t path_offset = offsetof(sockaddr_un, sun_path);
    const socklen_t from_length = header.msg_namelen;
    if (from.sun_family != AF_UNIX || from_length <= path_offset) return;
    std::memcpy(sender, from.sun_path, from_length - path_offset);
    dispatch_datagram(buffer, n, sender);
}

void dispatch_datagram(unsigned char *buffer, ssize_t length, const char *sender) {
    if (length <= 1 || static_cast<size_t>(length) > kMaxMessage) return;
    if (!sender || std::strcmp(sender, daemon_path()) != 0) return;
    buffer[length - 1] = '\0';
    const char *text = reinterpret_cast<const char *>(buffer) + 1;

    const Keyword keyword = recognise(text);
    if (keyword == Keyword::None) return;
    // Split once, here: a queued message keeps its fields for the dispatch.
    // Without memory for them nothing can be read, so nothing is answered.
    MessageFields fields(text);
    if (!fields.split()) return;
    switch (keyword) {
    case Keyword::AddDevReply: store_device_strings(fields); break;
    case Keyword::RemoveDevReply:
    case Keyword::SetVarReply:
    case Keyword::SetInfoReply: complete_reply(fields, nullptr); break;
    case Keyword::GetVarReply: complete_getvar(fields); break;
    case Keyword::Action:
    case Keyword::Info: queue_or_refuse(keyword == Keyword::Action ? kEventAction : kEventInfo, fields); break;
    case Keyword::DevDown: mark_down(fields); break;
    case Keyword::None: break;
    }
}

int dispatch_receiver_main(void *arg) {
    ChannelThreadPtr self = channel_thread_enter(arg);
    // Parked while a requester reads, and once it has handed every waiting
    // requester its reply: the next request then reads its own.
    while (self->state.load() != kThreadStop) {
        if (!read_turn_receiver_reads()) {
            read_turn_receiver_park();
            continue;
        }
        dispatch_receive_one(*self->socket);
        if (read_turn_receiver_yields()) read_turn_receiver_park();
    }
    read_turn_receiver_leaves();
    self->socket.reset();
    channel_thread_leave(self);
    return 0;
}
