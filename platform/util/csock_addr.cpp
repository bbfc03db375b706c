// Address literals to records and records to the host part of a URL. Only
// literals are accepted: a name lookup could block the caller for seconds.
#include "mirqcsock.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Longest text worth looking at: a full IPv6 literal, a zone and brackets.
constexpr size_t kMaxLiteral = INET6_ADDRSTRLEN + IF_NAMESIZE + 3;

// Text made only of digits is taken as an interface index, anything else is looked up as an
// interface name. *scope is written only on success.
bool parse_zone(const std::string &zone, uint32_t *scope) {
    if (zone.empty()) return false;
    if (zone.find_first_not_of("0123456789") == std::string::npos) {
        // Ten digits hold 4294967295, the largest index, and keep stoull from throwing on
        // overflow. The next test refuses ten-digit values above that, such as 4294967296.
        if (zone.size() > 10) return false;
        unsigned long long n = std::stoull(zone);
        if (n == 0 || n > UINT32_MAX) return false;
        *scope = static_cast<uint32_t>(n);
        return true;
    }
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0) return false;
    *scope = idx;
    return true;
}

}  // namespace

EXPORT int csock_str2inaddr(const char *text, void *record) {
    if (!text || !record) return -1;
    // Looking one byte past the limit is enough to tell that a text is too long, without reading
    // on to its end.
    size_t len = strnlen(text, kMaxLiteral + 1);
    if (len == 0 || len > kMaxLiteral) return -1;
    // The string operations can throw when memory runs out; the catch turns that into -1, so no
    // exception reaches a C caller.
    try {
        std::string s(text, len);
        bool bracketed = s.front() == '[';
        if (bracketed) {
            if (s.size() < 3 || s.back() != ']') return -1;
            s = s.substr(1, s.size() - 2);
        }

        csock_inaddr out{};
        if (s.find(':') != std::string::npos) {
            std::string zone;
            // inet_pton takes no zone, so it is cut off first: "fe80::1%2" leaves "fe80::1" to
            // parse and gives scope 2.
            size_t pct = s.find('%');
            if (pct != std::string::npos) {
                zone = s.substr(pct + 1);
                s.resize(pct);
                if (!parse_zone(zone, &out.scope_id)) return -1;
            }
            if (inet_pton(AF_INET6, s.c_str(), out.addr) != 1) return -1;
            out.family = CSOCK_INADDR_IPV6;
        } else {
            if (bracketed) return -1;  // brackets belong to IPv6 only
            if (inet_pton(AF_INET, s.c_str(), out.addr) != 1) return -1;
            out.family = CSOCK_INADDR_IPV4;
        }
        // The caller's record is touched only here, after every check has passed, so a failed call
        // leaves it as it was.
        std::memcpy(record, &out, sizeof out);
        return 0;
    } catch (...) {
        return -1;
    }
}

EXPORT const char *csock_inaddr2urlstr(const void *record, uint16_t port) {
    // "[" address "%25" zone "]:" port
    thread_local char text[INET6_ADDRSTRLEN + 3 + IF_NAMESIZE + 10 + 8];
    if (!record) return nullptr;
    csock_inaddr in;
    std::memcpy(&in, record, sizeof in);

    char addr[INET6_ADDRSTRLEN];
    if (in.family == CSOCK_INADDR_IPV4) {
        if (!inet_ntop(AF_INET, in.addr, addr, sizeof addr)) return nullptr;
        std::snprintf(text, sizeof text, "%s:%u", addr, static_cast<unsigned>(port));
        return text;
    }
    if (in.family != CSOCK_INADDR_IPV6) return nullptr;
    if (!inet_ntop(AF_INET6, in.addr, addr, sizeof addr)) return nullptr;
    if (in.scope_id == 0) {
        std::snprintf(text, sizeof text, "[%s]:%u", addr, static_cast<unsigned>(port));
        return text;
    }
    // A zone in a URL is written with its '%' escaped (RFC 6874).
    char name[IF_NAMESIZE];
    // An index that has no interface name now is written as its number: scope 2 on fe80::1 with
    // port 80 gives "[fe80::1%252]:80", where "%25" is the escaped percent sign and the last 2 is
    // the zone.
    if (if_indextoname(in.scope_id, name))
        std::snprintf(text, sizeof text, "[%s%%25%s]:%u", addr, name, static_cast<unsigned>(port));
    else
        std::snprintf(text, sizeof text, "[%s%%25%u]:%u", addr, static_cast<unsigned>(in.scope_id),
                      static_cast<unsigned>(port));
    return text;
}
