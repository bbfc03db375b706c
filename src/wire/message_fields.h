// The fields of a received message text, split once, by the receiver; a
// queued message keeps them until its dispatch. Field 0 is the keyword; a
// field past the end is absent (null).
#pragma once

#include "mirqutil.h"

#include <cstddef>

class MessageFields {
public:
    explicit MessageFields(const char *text) : list_(split_buf(text, ":")) {}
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
    // The field in the escaped form it travels in, for echoing it back.
    // `buffer` needs room for the field's escaped form.
    const char *escaped(unsigned n, char *buffer, size_t size) const {
        const char *text = field(n);
        if (!text) return "";
        return QuoteSpecials(text, ":", buffer, size) ? buffer : text;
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
