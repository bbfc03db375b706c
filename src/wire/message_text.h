// The texts of the control protocol: their sizes, the keywords of the
// requests the library sends and of its answers, and answers that go out
// whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kMaxMessage = 8192;  // requests, payloads, datagrams, fields
constexpr size_t kAnswerSize = 2048;  // the dispatcher's answers
constexpr unsigned char kMarker = 0x80;

// The library's requests and answers; each text starts with its keyword and
// a ':'.
namespace keyword {
constexpr const char *kAddDevice = "ADDDEV";
constexpr const char *kRemoveDevice = "REMOVEDEV";
constexpr const char *kSetVar = "SETVAR";
constexpr const char *kGetVar = "GETVAR";
constexpr const char *kSetInfo = "SETINFOP";
constexpr const char *kActionAnswer = "ACTION_RESP";
constexpr const char *kInfoAnswer = "SETINFO_RESP";
}  // namespace keyword

// "<keyword>:<field1>:<field2>:<code>" into `answer`, the fields in the
// escaped form they came in. The length to send (the text and its NUL), or
// 0 when it does not fit: a cut answer would carry a cut request number,
// which could answer another request, so it is not sent.
size_t wire_format_answer(char *answer, size_t size, const char *keyword, const char *field1, const char *field2,
                          uint32_t code);
