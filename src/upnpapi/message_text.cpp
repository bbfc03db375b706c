// Pieces of the texts the library sends: escaped fields, and answers that
// go out whole or not at all.
#include "channel.h"

#include <algorithm>
#include <cstdio>

const char *upnpapi_escape_field(const char *text, char *buffer) {
    if (!text) return "";
    return QuoteSpecials(text, ":", buffer, kMaxMessage) ? buffer : nullptr;
}

void upnpapi_send_answer(const char *keyword, const char *field1, const char *field2, uint32_t code,
                         size_t limit) {
    char answer[kMaxMessage];
    const size_t size = std::min(limit, sizeof answer);
    const int n = std::snprintf(answer, size, "%s:%s:%s:%u", keyword, field1, field2, code);
    if (n >= 0 && static_cast<size_t>(n) < size) upnpapi_send_ctl(answer, static_cast<size_t>(n) + 1);
}
