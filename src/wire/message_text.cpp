// Pieces of the texts the library sends: answers that go out whole or not
// at all.
#include "message_text.h"

#include <cstdio>

size_t wire_format_answer(char *answer, size_t size, const char *keyword, const char *field1, const char *field2,
                          uint32_t code) {
    const int n = std::snprintf(answer, size, "%s:%s:%s:%u", keyword, field1, field2, code);
    return n >= 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) + 1 : 0;
}
