// Replay protection for HTTP Digest, on top of libmicrohttpd's check of the
// response: every nonce-count must be above all earlier ones of its nonce,
// and a request that changes content spends its nonce (its body is not
// covered by the digest, so a replay must not find the nonce usable). A
// refusal is answered as a stale nonce: a real client asks for a new one.
//
// libmicrohttpd derives a nonce from the second, method and URL, so clients
// that ask at once share it; each picks its own cnonce, which the digest
// covers, so a nonce is followed per (nonce, cnonce).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirqwebsrv {

struct DigestFields {
    std::string nonce;
    std::string cnonce;
    uint64_t nc = 0;
};

// The nonce, cnonce and nonce-count of a Digest Authorization header value;
// nothing when one is missing, given twice or malformed.
std::optional<DigestFields> parse_digest_fields(std::string_view header);

class NonceLedger {
public:
    using Clock = std::chrono::steady_clock;

    // lifetime: how long the library accepts a nonce; entries older than
    // that (and a little) are dropped, since the library refuses their
    // nonce anyway.
    NonceLedger(Clock::duration lifetime, size_t capacity) : lifetime_(lifetime), capacity_(capacity) {}

    // Whether admit() would take this use now; records nothing. Checked
    // before the library's own check, whose refusal of a reused count does
    // not say stale.
    bool admissible(const DigestFields &fields, bool spend) const;

    // Admits one use of a nonce whose digest the library found right.
    // spend: a request that changes content; it needs a nonce never used
    // before, and nothing may use that nonce afterwards. False for a replay,
    // a spent nonce, and a new nonce while the ledger is full (refusing is
    // the safe side: the client retries once entries have aged out).
    bool admit(const DigestFields &fields, bool spend, Clock::time_point now);

private:
    struct Entry {
        uint64_t highest_nc = 0;
        bool spent = false;
        Clock::time_point first_seen;
    };
    void prune(Clock::time_point now);
    static std::string key_of(const DigestFields &fields);

    Clock::duration lifetime_;
    size_t capacity_;
    std::unordered_map<std::string, Entry> entries_;
    Clock::time_point last_prune_{};
};

}  // namespace mirqwebsrv
