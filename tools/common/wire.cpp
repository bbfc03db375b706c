/*
 * Converts between plain text and the channel's escaped, framed form, and checks fields and paths
 * taken from it. quote() and unescape() undo each other for one piece; split_raw() must cut before
 * unescape() runs, because afterwards an escaped separator looks like a real one. The functions
 * share no state, and the parsers answer nullopt instead of a partial value.
 */
#include "wire.h"

#include <cctype>
#include <cstdio>

namespace mirqtools::wire {

std::string quote(std::string_view text, std::string_view chars) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || chars.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> split_raw(std::string_view text, char sep) {
    // Starting with one piece makes empty text yield one empty piece; "a\:b:c" yields "a\:b" and
    // "c".
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            pieces.back() += c;
            pieces.back() += text[++i];
        } else if (c == sep) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

std::string unescape(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        // Skipping the backslash and copying the next character unexamined turns a pair of
        // backslashes into one.
        if (piece[i] == '\\' && i + 1 < piece.size()) ++i;
        out += piece[i];
    }
    return out;
}

std::vector<std::string> split_plain(std::string_view text, char sep) {
    std::vector<std::string> pieces = split_raw(text, sep);
    for (std::string &p : pieces) p = unescape(p);
    return pieces;
}

std::string frame(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += static_cast<char>(kMarker);
    out.append(text);
    out += '\0';
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; leading zeros count
    // towards the ten.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    // The sign is applied before the range check, so -2147483648 passes and 2147483648 does not.
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<std::string> app_name_of(std::string_view path) {
    constexpr std::string_view prefix = "/var/tmp/me_", suffix = ".ctl";
    // Equality is refused too, so the name has at least one character. kDaemonPath fits the
    // pattern as well and yields "upnpd".
    if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
    if (path.substr(0, prefix.size()) != prefix || path.substr(path.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

std::string show(std::string_view text, std::size_t limit) {
    std::string out = "\"";
    // The limit counts input bytes, not the longer escaped output: "abcdef" with a limit of 3
    // becomes "abc"...(+3 bytes).
    std::size_t n = text.size() < limit ? text.size() : limit;
    for (std::size_t i = 0; i < n; ++i) {
        // The cast keeps bytes from 0x80 up out of the control range where char is signed; they
        // are copied unchanged.
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (n < text.size()) out += "...(+" + std::to_string(text.size() - n) + " bytes)";
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower() is undefined for most negative values, hence the casts.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace mirqtools::wire
