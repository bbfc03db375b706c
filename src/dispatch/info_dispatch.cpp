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
    if (!fields.split() || !fields.field(1) || !fields.field(2)) return;
    uint32_t code = 1;
    if (const char *info = fields.field(3)) {
        // The whole first field: "SETAUTHORITY" is another info.
        if (strcasecmp(info, "SETAUTH") == 0)
            upnpapiurl_hand_over_auth(present_text(fields.field(4)), present_text(fields.field(5)));
        if (info_func) code = static_cast<uint32_t>(info_func(app_context, device, info));
    }
    char field1[kMaxMessage], field2[kMaxMessage], answer[kAnswerSize];
    if (size_t length =
            wire_format_answer(answer, sizeof answer, keyword::kInfoAnswer, fields.escaped(1, field1, sizeof field1),
                               fields.escaped(2, field2, sizeof field2), code))
        wire_send_answer(answer, length);
}
