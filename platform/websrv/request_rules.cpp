/*
 * Turns configuration text, URLs and credentials into checked values, without doing any I/O
 * itself. URL texts reach the same decoded form by two ways: publish_key builds the key a resource
 * is stored under, while unescape_request_path decodes an incoming path in place, and both results
 * are judged by request_path_ok. The order is always decode first, judge after, so an escaped dot
 * or slash counts like a plain one. parse_listen fills a socket address ready for binding, and
 * parse_basic yields the two texts that equal_constant_time then compares. Nothing here keeps
 * state between calls.
 */
#include "request_rules.h"

#include "mirqcsock.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

namespace mirqwebsrv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Digits only, so a sign or an inner blank is refused. Five digits at most keep the sum at 99999
// or below, so it cannot overflow before the range check; "00080" gives 80, "000080" is refused.
// Port 0 passes.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The length must be that of sockaddr_in, not of the larger storage it sits in, since it tells how
// much of addr is valid.
ListenAddress any_ipv4(uint16_t port) {
    ListenAddress out;
    auto *sin = reinterpret_cast<sockaddr_in *>(&out.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    out.length = sizeof(sockaddr_in);
    return out;
}

// Gives -1 for anything else, including the terminating NUL; unescape_request_path relies on that
// to stop at the end of its text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only text is folded to lower case, so prefix must be given in lower case. The folding covers
// ASCII letters and ignores the locale.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<ListenAddress> parse_listen(const char *text) {
    if (!text) return std::nullopt;
    std::string_view s(text);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;

    // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". A bare
    // "[::1]" fails, because "1]" is no port.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) {
        auto port = parse_port(s);
        if (!port) return std::nullopt;
        return any_ipv4(*port);
    }
    auto port = parse_port(s.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string host(s.substr(0, colon));
    if (host == "*") return any_ipv4(*port);
    // An IPv6 host must come in brackets, or its last group would be
    // mistaken for the port.
    if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']')) return std::nullopt;

    csock_inaddr record;
    if (csock_str2inaddr(host.c_str(), &record) < 0) return std::nullopt;
    ListenAddress out;
    if (record.family == CSOCK_INADDR_IPV4) {
        if (host.front() == '[') return std::nullopt;
        auto *sin = reinterpret_cast<sockaddr_in *>(&out.addr);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(*port);
        std::memcpy(&sin->sin_addr, record.addr, 4);
        out.length = sizeof(sockaddr_in);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out.addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(*port);
        std::memcpy(&sin6->sin6_addr, record.addr, 16);
        // A link-local address is ambiguous without its scope, so the scope goes along with the 16
        // address bytes.
        sin6->sin6_scope_id = record.scope_id;
        out.length = sizeof(sockaddr_in6);
        out.ipv6 = true;
    }
    return out;
}

std::optional<std::string> publish_key(const char *url) {
    if (!url || !*url) return std::nullopt;
    std::string_view s(url);
    // Checked before decoding: a raw blank is refused, but "%20" may still put one in the key. The
    // cast keeps bytes from 0x80 up, as in UTF-8, from counting as negative where char is signed.
    for (char c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;

    // A full URL made for this server: keep only its path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (starts_with_nocase(s, scheme)) {
            size_t slash = s.find('/', scheme.size());
            s = slash == std::string_view::npos ? std::string_view("/") : s.substr(slash);
            break;
        }
    }
    // Also done before decoding, so "%3F" passes and becomes a literal question mark in the key.
    if (s.find_first_of("?#") != std::string_view::npos) return std::nullopt;

    // Requests arrive %-decoded, so keys are stored decoded as well.
    std::string key;
    key.reserve(s.size() + 1);
    if (s.front() != '/') key.push_back('/');
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            key.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside the text: with "/a%4" i is 2 and the size 4, so it is
        // refused. Unlike here, unescape_request_path keeps a malformed escape as it stands.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        key.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Must see the decoded key: "/%2e%2e/x" has become "/../x" by now and is refused.
    if (!request_path_ok(key)) return std::nullopt;
    return key;
}

bool request_path_ok(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    size_t start = 1;
    // The bound includes path.size() so that the empty segment after a trailing slash is visited
    // too; start then passes the end and the loop stops. Empty segments are accepted, so "/a//b"
    // passes, while "/a/.." fails on its last one.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

size_t unescape_request_path(char *text) {
    size_t out = 0;
    for (size_t i = 0; text[i]; ++i) {
        // The second digit is read only when the first was valid, so a text ending in "%" or "%4"
        // is not read past its NUL. Writing in place works because out never runs ahead of i.
        int hi = text[i] == '%' ? hex_value(text[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
        if (lo < 0) {
            text[out++] = text[i];
            continue;
        }
        if (hi == 0 && lo == 0) {
            text[0] = '\0';
            return 0;
        }
        text[out++] = static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    text[out] = '\0';
    return out;
}

std::optional<BasicCredentials> parse_basic(std::string_view header) {
    if (!starts_with_nocase(header, "basic ")) return std::nullopt;
    header.remove_prefix(6);
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    // Padding is required: base64 comes in groups of four characters, '=' included.
    if (header.empty() || header.size() % 4 != 0) return std::nullopt;
    std::string decoded;
    unsigned bits = 0, count = 0;
    size_t padding = 0;
    for (char c : header) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (v < 0 || padding > 0) return std::nullopt;  // '=' only at the end
        bits = (bits << 6) | static_cast<unsigned>(v);
        // Four characters of 6 bits make three bytes: "YTpi" collects 0x613a62, which is "a:b".
        if (++count == 4) {
            decoded.push_back(static_cast<char>(bits >> 16));
            decoded.push_back(static_cast<char>((bits >> 8) & 0xff));
            decoded.push_back(static_cast<char>(bits & 0xff));
            bits = count = 0;
        }
    }
    // A last partial group must be filled up to four by its padding. A single leftover character
    // would need three '=' and is refused, as its 6 bits make no byte.
    if (padding > 2 || count + padding != (count ? 4u : 0u)) return std::nullopt;
    // Two characters hold 12 bits, of which the low 4 are filler: "YQ==" gives 1552, and 1552 >> 4
    // is 97, 'a'. Three hold 18 bits with 2 of filler.
    if (count == 2) decoded.push_back(static_cast<char>(bits >> 4));
    if (count == 3) {
        decoded.push_back(static_cast<char>(bits >> 10));
        decoded.push_back(static_cast<char>((bits >> 2) & 0xff));
    }
    size_t colon = decoded.find(':');
    if (colon == std::string::npos || decoded.find('\0') != std::string::npos) {
        std::fill(decoded.begin(), decoded.end(), '\0');
        return std::nullopt;
    }
    // The first colon splits, so a password may contain colons: "a:b:c" is user "a" with password
    // "b:c". Either part may be empty.
    BasicCredentials out{decoded.substr(0, colon), decoded.substr(colon + 1)};
    std::fill(decoded.begin(), decoded.end(), '\0');
    return out;
}

const char *content_type_for(std::string_view path) {
    static const struct {
        const char *ext;
        const char *type;
    } types[] = {
        {"xml", "text/xml; charset=\"utf-8\""},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"txt", "text/plain"},
        {"json", "application/json"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
    };
    size_t slash = path.rfind('/');
    // The dot is sought in the last segment only, so the one in "/v1.html/data" does not count as
    // an extension.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot + 1));
        for (char &c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const auto &t : types)
            if (ext == t.ext) return t.type;
    }
    return "application/octet-stream";
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    // A length difference is recorded up front because the loop reads missing bytes as 0;
    // otherwise "a" would equal "a" followed by a NUL.
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered with OR and the loop never leaves early, which keeps the
        // position of a mismatch out of the running time.
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

}  // namespace mirqwebsrv
