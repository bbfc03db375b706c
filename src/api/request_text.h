// The text of one request, built in a buffer of its own off the caller's
// stack: the payload first, then the keyword, identifier and number put in
// front of it in place once the request has its number.
#pragma once

#include "wire/message_text.h"

#include "upnpapi.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class RequestText {
public:
    RequestText();
    // Appends the text as it is, or escaped for ':' (null appends nothing).
    // False when it does not fit, or without memory: the request then
    // cannot be sent, whatever is appended after (refusal() says why).
    bool append(const char *text);
    bool append_escaped(const char *text);
    bool append_number(int64_t number);
    bool fits() const { return fits_; }
    // What a request whose text could not be built returns: without memory
    // it is no fault of the caller's text.
    int refusal() const { return buffer_ ? UPNPAPI_ERR_TOO_LONG : UPNPAPI_ERR_FAILED; }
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

    // From the platform's allocator, as every block of the library, so that
    // its tests count it and can make it fail.
    struct FreeBlock {
        void operator()(char *block) const;
    };
    std::unique_ptr<char[], FreeBlock> buffer_;
    size_t length_ = 0;  // of the payload
    bool fits_;
    const char *message_ = nullptr;
};
