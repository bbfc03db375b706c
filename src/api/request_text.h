// The text of one request, built in one buffer on the caller's stack (the
// send path allocates nothing): the payload first, then the keyword,
// identifier and number put in front of it in place once the request has its
// number.
#pragma once

#include "wire/message_text.h"

#include <cstddef>
#include <cstdint>

class RequestText {
public:
    RequestText();
    // Appends the text as it is, or escaped for ':' (null appends nothing).
    // False when it does not fit: the request is then too long to send,
    // whatever is appended after.
    bool append(const char *text);
    bool append_escaped(const char *text);
    bool append_number(int64_t number);
    bool fits() const { return fits_; }
    // Whether anything was appended.
    bool has_payload() const { return length_ > 0; }

    // "<keyword>:<identifier>:<seq>", then ":" and the payload if there is
    // one: the length to send (the text and its NUL), 0 when it does not
    // fit into one datagram.
    size_t frame(const char *keyword, const char *identifier, uint32_t seq);
    // The framed text.
    const char *message() const { return message_; }

private:
    // Room before the payload for the longest keyword, identifier and
    // number with their separators.
    static constexpr size_t kFrameRoom = 64;
    static constexpr size_t kPayloadRoom = kMaxMessage - 1;

    char buffer_[kFrameRoom + kPayloadRoom + 1];
    size_t length_ = 0;  // of the payload
    bool fits_ = true;
    const char *message_ = nullptr;
};
