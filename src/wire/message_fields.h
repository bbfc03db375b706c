// The fields of a received message text, split once, by the receiver; a
// queued message keeps them until its dispatch. Field 0 is the keyword; a
// field past the end is absent (null). Fields 1 and 2 (the identifier and
// the request number) stay in the escaped form they travel in: they are
// looked up and echoed back as they came, never read as text.
#pragma once

#include "mirqutil.h"

#include <cstddef>

// Where each part of a daemon's message stands.
namespace field {
constexpr unsigned kIdentifier = 1;  // every message: the device
constexpr unsigned kSequence = 2;    // a request's number, or the daemon's own
constexpr unsigned kCode = 3;        // a reply's result
constexpr unsigned kFirstValue = 4;  // a reply's values, and ADDDEV_RESP's device strings
// ACTION: 3 to 6 are the daemon's data about the caller, 7 the action.
constexpr unsigned kCallerAddress = 3;
constexpr unsigned kDeviceUdn = 5;
constexpr unsigned kServiceId = 6;
constexpr unsigned kActionName = 7;
constexpr unsigned kFirstArgument = 8;  // then name and value in turn
// SETINFOP: the info text's own fields.
constexpr unsigned kInfo = 3;
constexpr unsigned kInfoUser = 4;
constexpr unsigned kInfoPassword = 5;
}  // namespace field

// Splits at every ':' without a backslash before it; every field but 1
// and 2 comes out plain, as split_buf gives it. Null for a null or empty
// text and without memory.
stringlist *split_message(const char *text);

class MessageFields {
public:
    explicit MessageFields(const char *text) : list_(split_message(text)) {}
    // Fields split before, whose list this now owns.
    explicit MessageFields(stringlist *list) : list_(list) {}
    ~MessageFields() { stringlist_free(&list_); }
    MessageFields(const MessageFields &) = delete;
    MessageFields &operator=(const MessageFields &) = delete;

    bool split() const { return list_ != nullptr; }
    const char *field(unsigned n) const {
        const stringlist *e = element(n);
        return e ? e->text : nullptr;
    }
    size_t count() const { return stringlist_len(list_); }
    // The field, or "" when the message lacks it.
    const char *text(unsigned n) const {
        const char *f = field(n);
        return f ? f : "";
    }
    // The list from field n on, for reading the fields that follow in turn.
    const stringlist *element(unsigned n) const {
        const stringlist *e = list_;
        for (; e && n; --n) e = e->next;
        return e;
    }

    // The list, for whoever takes it over; these fields are then empty.
    stringlist *release() {
        stringlist *list = list_;
        list_ = nullptr;
        return list;
    }

private:
    stringlist *list_;
};
