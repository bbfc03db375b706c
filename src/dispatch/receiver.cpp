// The receiver thread: the reader of the control socket while no requester
// reads it (read_turn.h). Whoever reads takes the datagrams in batches,
// accepts each only from the daemon's socket and a trusted user, and routes
// it to a waiting request, the event queue or the device-down flag.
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

// Fields 1 and 2 are kept as they travel, escaped, the form in which the
// device's identifier is kept too.
void store_device_strings(const MessageFields &fields) {
    UpnpapiDevice *device = registry_find_device(fields.text(field::kIdentifier));
    if (!device) return;
    const char *texts[kDeviceStrings];
    for (unsigned i = 0; i < kDeviceStrings; ++i) texts[i] = fields.text(field::kFirstValue + i);
    registry_set_device_strings(device, texts);
    complete(device, fields.text(field::kSequence), fields.text(field::kCode), nullptr);
}

// The device is found in the same hold of the registry that completes its
// entry, which takes the values.
void complete_reply(const MessageFields &fields, stringlist *values) {
    uint32_t seq = 0;
    if (read_sequence(fields.text(field::kSequence), &seq))
        registry_complete_pending_of(fields.text(field::kIdentifier), seq, read_code(fields.text(field::kCode)),
                                     values);
    else
        stringlist_free(&values);
}

void complete_getvar(const MessageFields &fields) {
    // Three values or none: a list short of one would shift the value into
    // the place of the variable's name.
    stringlist *values = nullptr;
    for (unsigned i = field::kFirstValue; i < field::kFirstValue + 3; ++i) {
        if (stringlist_append_string(&values, fields.text(i)) != 0) {
            stringlist_free(&values);
            break;
        }
    }
    complete_reply(fields, values);
}

void queue_or_refuse(int32_t kind, MessageFields &fields) {
    UpnpapiDevice *device = registry_find_device(fields.text(field::kIdentifier));
    if (device && registry_queue_event(device, kind, fields) == RegistryStatus::Done) {
        dispatch_wake();
        return;
    }
    // An answer that does not fit is not sent, as the dispatcher's.
    char answer[kAnswerSize];
    const char *answer_keyword = kind == kEventAction ? keyword::kActionAnswer : keyword::kInfoAnswer;
    if (size_t length = wire_format_answer(answer, sizeof answer, answer_keyword, fields.text(field::kIdentifier),
                                           fields.text(field::kSequence), 2u))
        wire_send(answer, length);
}

void mark_down(const MessageFields &fields) {
    if (registry_mark_down(fields.text(field::kIdentifier)) == RegistryStatus::Done) dispatch_wake();
}

// A path is anyone's to bind in a mount namespace of their own, and until
// the socket is connected to the daemon anyone may send to it: the sender
// is the daemon only when it runs as a trusted user (the kernel fills in
// the credentials).
bool from_trusted_user(msghdr &header) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        return daemon_user_trusted(credentials.uid);
    }
    return false;
}

}  // namespace

unsigned dispatch_receive_batch(const ControlSocket &socket, ReceiveBatch &batch) {
    // The texts are left uninitialised: the handling ends each text within
    // the bytes received and reads nothing past them.
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        batch.pieces[i] = {batch.texts[i], kMaxMessage};
        msghdr &header = batch.headers[i].msg_hdr;
        header = {};
        header.msg_name = &batch.senders[i];
        header.msg_namelen = sizeof batch.senders[i];
        header.msg_iov = &batch.pieces[i];
        header.msg_iovlen = 1;
        header.msg_control = batch.controls[i];
        header.msg_controllen = sizeof batch.controls[i];
    }
    // A pending error condition fails the call and is cleared with it.
    const int count = recvmmsg(socket.fd(), batch.headers, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (count <= 0) return 0;
    for (int i = 0; i < count; ++i) {
        msghdr &header = batch.headers[i].msg_hdr;
        const sockaddr_un &from = batch.senders[i];
        const auto length = static_cast<ssize_t>(batch.headers[i].msg_len);
        const size_t path_offset = offsetof(sockaddr_un, sun_path);
        if (length <= 1 || !from_trusted_user(header) || from.sun_family != AF_UNIX ||
            header.msg_namelen <= path_offset)
            continue;
        char sender[sizeof from.sun_path + 1] = {};
        std::memcpy(sender, from.sun_path, header.msg_namelen - path_offset);
        dispatch_datagram(batch.texts[i], length, sender);
    }
    return static_cast<unsigned>(count);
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
    const auto reader = std::static_pointer_cast<SocketReader>(self->hold);
    while (self->state.load() != kThreadStop && reader->receiver_await()) reader->receiver_drain();
    self->hold.reset();
    channel_thread_leave(self);
    return 0;
}
