// Hands one info message of the daemon to the device's info callback;
// credentials for the web server ("SETAUTH") go to URL support first.
#include "dispatch.h"

#include "url/url.h"
#include "wire/control_socket.h"
#include "wire/message_fields.h"
#include "wire/message_text.h"

#include <strings.h>

namespace {

const char *present_text(const char *field) { return field && *field ? field : nullptr; }

}  // namespace

void dispatch_info(const MessageFields &fields, UpnpapiInfoFunc info_func, void *app_context, UpnpapiDevice *device) {
    if (!fields.split() || !fields.field(field::kIdentifier) || !fields.field(field::kSequence)) return;
    uint32_t code = 1;
    if (const char *info = fields.field(field::kInfo)) {
        // The whole first field: "SETAUTHORITY" is another info.
        if (strcasecmp(info, "SETAUTH") == 0)
            upnpapiurl_hand_over_auth(present_text(fields.field(field::kInfoUser)),
                                      present_text(fields.field(field::kInfoPassword)));
        if (info_func) code = static_cast<uint32_t>(info_func(app_context, device, info));
    }
    char answer[kAnswerSize];
    if (size_t length = wire_format_answer(answer, sizeof answer, keyword::kInfoAnswer,
                                           fields.text(field::kIdentifier), fields.text(field::kSequence), code))
        wire_send_answer(answer, length);
}
