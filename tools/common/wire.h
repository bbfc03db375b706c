// The control channel's text form as the daemon side sees it: framing,
// splitting at unescaped separators, the escape form, decimal fields.
// Written apart from the library's own helpers on purpose, so that the
// simulator checks the library instead of agreeing with it by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirqtools::wire {

inline constexpr const char *kDaemonPath = "/var/tmp/me_upnpd.ctl";
inline constexpr unsigned char kMarker = 0x80;
// A datagram is at most this long: the marker, the text and its NUL.
inline constexpr std::size_t kMaxDatagram = 8192;
inline constexpr std::size_t kMaxText = kMaxDatagram - 2;
// The library keeps at most this many characters of an escaped identifier.
inline constexpr std::size_t kMaxIdentifier = 31;
// sun_path holds 108 bytes, so a path has at most 107 characters.
inline constexpr std::size_t kMaxPath = 107;

// Puts a backslash before every character of `chars` and before every backslash.
std::string quote(std::string_view text, std::string_view chars = ":");
// Pieces between unescaped separators, escapes kept: the bytes as received.
// A backslash escapes the next character; a lone one at the very end is kept.
std::vector<std::string> split_raw(std::string_view text, char sep = ':');
// Removes one level of escapes from one piece.
std::string unescape(std::string_view piece);
// Both at once: pieces with one level of escapes removed.
std::vector<std::string> split_plain(std::string_view text, char sep = ':');

// 0x80, the text, NUL.
std::string frame(std::string_view text);

// Unsigned 32-bit decimal: digits only, no sign, no blanks.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// Signed 32-bit decimal: an optional '-', then digits.
std::optional<std::int32_t> parse_i32(std::string_view text);

// The application name of such a path; nullopt for any other path.
std::optional<std::string> app_name_of(std::string_view path);

// A text for a log line: quoted, control characters and quotes escaped,
// cut after `limit` bytes with the number of bytes left out.
std::string show(std::string_view text, std::size_t limit = 160);

// Case-insensitive ASCII comparison.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);

}  // namespace mirqtools::wire
