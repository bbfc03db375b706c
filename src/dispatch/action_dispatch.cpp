// Turns one action message of the daemon into a call of the device's
// action callback and answers the daemon with the callback's result.
#include "dispatch.h"

#include "wire/control_socket.h"
#include "wire/message_fields.h"
#include "wire/message_text.h"

namespace {

constexpr const char *kModule = "action_dispatch.cpp";

// Name and value pairs from field 8 on; a name without a value ends the
// list. The texts stay the split message's, which outlives the callback.
ActionArg *build_arguments(const MessageFields &fields, int *count) {
    ActionArg *list = nullptr;
    ActionArg **tail = &list;
    *count = 0;
    for (const stringlist *name = fields.element(field::kFirstArgument); name && name->next; name = name->next->next) {
        auto *arg = static_cast<ActionArg *>(slab_dcalloc(1, sizeof(ActionArg), kModule, __LINE__));
        if (!arg) break;
        arg->arg_name = name->text;
        arg->arg_value = name->next->text;
        ++*count;
        *tail = arg;
        tail = &arg->next;
    }
    return list;
}

void free_arguments(ActionArg *list) {
    while (list) {
        ActionArg *next = list->next;
        slab_cbcontext_free(list, kModule, __LINE__);
        list = next;
    }
}

void answer(const char *field1, const char *field2, uint32_t code) {
    char text[kAnswerSize];
    if (size_t length = wire_format_answer(text, sizeof text, keyword::kActionAnswer, field1, field2, code))
        wire_send_answer(text, length);
}

}  // namespace

void dispatch_action(const MessageFields &fields, UpnpapiActionFunc action_func, void *app_context,
                     UpnpapiDevice *device) {
    if (!fields.split()) return;
    uint32_t code = 1;
    if (action_func) {
        int count = 0;
        ActionArg *args = build_arguments(fields, &count);
        code = static_cast<uint32_t>(action_func(app_context, device, fields.field(field::kCallerAddress),
                                                 fields.field(field::kDeviceUdn), fields.field(field::kServiceId),
                                                 fields.field(field::kActionName), count, args));
        free_arguments(args);
    }
    answer(fields.text(field::kIdentifier), fields.text(field::kSequence), code);
}

void dispatch_device_down(UpnpapiActionFunc action_func, void *app_context, UpnpapiDevice *device) {
    uint32_t code = 1;
    if (action_func)
        code = static_cast<uint32_t>(
            action_func(app_context, device, "0.0.0.0", "0.0.0.0", "0", "DEVICEDOWN", 0, nullptr));
    answer("0", "0", code);
}
