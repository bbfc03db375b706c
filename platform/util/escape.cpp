// The escape form shared with the daemon: a backslash makes the next
// character literal. Quoting and splitting are inverse for every text.
#include "mirqutil.h"

#include <cstring>
#include <string>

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
    const char separator = sep && *sep ? *sep : ':';
    stringlist *list = nullptr;
    std::string field;
    for (const char *p = text;; ++p) {
        if (*p == '\\' && p[1]) {
            field += *++p;
        } else if (*p == separator || *p == '\0') {
            if (stringlist_append_string(&list, field.c_str()) != 0) {
                stringlist_free(&list);
                return nullptr;
            }
            if (*p == '\0') break;
            field.clear();
        } else {
            field += *p;
        }
    }
    return list;
}
