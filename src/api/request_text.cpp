// Building a request's text in place.
#include "request_text.h"

#include "mirqutil.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
// The payload begins kFrameRoom bytes in, so that frame can put the head in front of it without
// moving it.
RequestText::RequestText() { buffer_[kFrameRoom] = '\0'; }

bool RequestText::append(const char *text) {
    if (!fits_ || !text) return fits_;
    const size_t length = std::strlen(text);
    // length_ never exceeds kPayloadRoom, so the subtraction cannot wrap; the buffer has one byte
    // more for the NUL.
    if (length > kPayloadRoom - length_) return fits_ = false;
    std::memcpy(buffer_ + kFrameRoom + length_, text, length + 1);
    length_ += length;
    return true;
}

bool RequestText::append_escaped(const char *text) {
    if (!fits_ || !text) return fits_;
    char *end = buffer_ + kFrameRoom + length_;
    // Cuts off whatever a failed escape left behind, so the payload ends where it did before.
    if (!QuoteSpecials(text, ":", end, kPayloadRoom - length_ + 1)) {
        *end = '\0';
        return fits_ = false;
    }
    length_ += std::strlen(end);
    return true;
}

bool RequestText::append_number(int64_t number) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRId64, number);
    return append(digits);
}

size_t RequestText::frame(const char *keyword, const char *identifier, uint32_t seq) {
    if (!fits_) return 0;
    char head[kFrameRoom + 1];
    const int n = std::snprintf(head, sizeof head, length_ ? "%s:%s:%" PRIu32 ":" : "%s:%s:%" PRIu32, keyword,
                                identifier, seq);
    if (n < 0 || static_cast<size_t>(n) > kFrameRoom) return 0;
    // The head ends where the payload begins: 20 characters start at byte 44 of the buffer. Its
    // NUL is not copied, as it would overwrite the payload's first byte.
    char *start = buffer_ + kFrameRoom - n;
    std::memcpy(start, head, static_cast<size_t>(n));
    const size_t length = static_cast<size_t>(n) + length_;
    // The marker and the NUL go with it into one datagram.
    if (length >= kMaxMessage - 1) return 0;
    message_ = start;
    return length + 1;
}
