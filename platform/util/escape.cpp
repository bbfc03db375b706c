// The escape form shared with the daemon: a backslash makes the next
// character literal. Quoting and splitting are inverse for every text.
#include "mirqutil.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char *kModule = "escape.cpp";

char separator_of(const char *sep) { return sep && *sep ? *sep : ':'; }

struct Field {
    const char *end;  // at its separator or at the terminator
    size_t plain;     // length with the escapes removed
};

// A backslash escapes the next character, whatever it is; one at the very
// end of the text is kept, or ends the field when it is the separator.
Field measure(const char *p, char separator) {
    const char stops[] = {'\\', separator, '\0'};
    size_t plain = 0;
    for (;;) {
        const size_t run = std::strcspn(p, stops);
        plain += run;
        p += run;
        if (*p == '\\' && p[1] != '\0') {
            plain += 1;
            p += 2;
        } else if (*p == '\\' && separator != '\\') {
            return {p + 1, plain + 1};
        } else {
            return {p, plain};
        }
    }
}

// The first `limit` plain characters of the field [p, end) into out, which
// is then terminated: one copy per run between escapes.
void copy_plain(const char *p, const char *end, char *out, size_t limit) {
    char *const stop = out + limit;
    while (p < end && out < stop) {
        const auto *escape = static_cast<const char *>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
        const char *run_end = escape ? escape : end;
        const size_t run = std::min(static_cast<size_t>(run_end - p), static_cast<size_t>(stop - out));
        std::memcpy(out, p, run);
        out += run;
        if (!escape || out == stop) break;
        // An escaped character, or the lone backslash that ends the text.
        *out++ = escape + 1 < end ? escape[1] : '\\';
        p = escape + 2;
    }
    *out = '\0';
}

}  // namespace

extern "C" int QuoteSpecials(const char *text, const char *chars, char *buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    if (!text) return 0;
    if (!chars) chars = "";
    // The characters that take a backslash, each once (at most 255 and the
    // terminator), so that strcspn finds every plain run in one call
    // instead of one search of chars per character.
    char stops[257];
    bool listed[256] = {};
    size_t count = 0;
    stops[count++] = '\\';
    listed[static_cast<unsigned char>('\\')] = true;
    for (const char *c = chars; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (!listed[byte]) {
            listed[byte] = true;
            stops[count++] = *c;
        }
    }
    stops[count] = '\0';

    size_t out = 0;
    for (const char *p = text;;) {
        const size_t run = std::strcspn(p, stops);
        const bool escape = p[run] != '\0';
        // The run, its escaped character and the terminator must all fit.
        if (out + run + (escape ? 2 : 0) >= size) {
            buffer[0] = '\0';
            return 0;
        }
        std::memcpy(buffer + out, p, run);
        out += run;
        if (!escape) break;
        buffer[out++] = '\\';
        buffer[out++] = p[run];
        p += run + 1;
    }
    buffer[out] = '\0';
    return 1;
}

extern "C" struct stringlist *split_buf(const char *text, const char *sep) {
    if (!text || !*text) return nullptr;
    const char separator = separator_of(sep);
    stringlist *list = nullptr;
    stringlist **tail = &list;
    for (const char *p = text;;) {
        const Field field = measure(p, separator);
        // The element first, then its text: the order stringlist_append_string allocates in.
        auto *element = static_cast<stringlist *>(slab_dcalloc(1, sizeof(stringlist), kModule, __LINE__));
        if (element) element->text = static_cast<char *>(slab_dcalloc(1, field.plain + 1, kModule, __LINE__));
        if (!element || !element->text) {
            if (element) slab_cbcontext_free(element, kModule, __LINE__);
            stringlist_free(&list);
            return nullptr;
        }
        copy_plain(p, field.end, element->text, field.plain);
        *tail = element;
        tail = &element->next;
        if (*field.end == '\0') break;
        p = field.end + 1;
    }
    return list;
}

extern "C" const char *split_field(const char *text, const char *sep, char *buffer, size_t size) {
    if (!text) return nullptr;
    const Field field = measure(text, separator_of(sep));
    if (buffer && size > 0) copy_plain(text, field.end, buffer, std::min(field.plain, size - 1));
    return *field.end == '\0' ? nullptr : field.end + 1;
}
