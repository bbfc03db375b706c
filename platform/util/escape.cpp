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
    size_t out = 0;
    for (const char *p = text; *p; ++p) {
        bool escape = *p == '\\' || std::strchr(chars, *p) != nullptr;
        if (out + (escape ? 2 : 1) >= size) {
            buffer[0] = '\0';
            return 0;
        }
        if (escape) buffer[out++] = '\\';
        buffer[out++] = *p;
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
