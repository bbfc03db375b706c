/*
 * Turns a digest authorization header into its nonce, cnonce and request count, and remembers for
 * each nonce and cnonce pair the highest count admitted, so that a repeated request is refused.
 * parse_digest_fields() supplies the fields, admissible() asks without recording, and admit()
 * decides again and records. Entries are dropped by age, and the ledger refuses new pairs while it
 * is full. It takes no lock, so calls to admit() must not overlap with other calls on the same
 * ledger.
 */
#include "nonce_ledger.h"

namespace mirqwebsrv {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// One auth-param value: a quoted string (backslash escapes) or a token.
// Advances text past it; nothing when a quote is left open.
std::optional<std::string> take_value(std::string_view &text) {
    std::string value;
    if (!text.empty() && text.front() == '"') {
        // Starts behind the opening quote. An escaped quote is taken as text and does not end the
        // value: "a\"b" gives a"b.
        size_t i = 1;
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value.push_back(text[i]);
        }
        if (i >= text.size()) return std::nullopt;
        text.remove_prefix(i + 1);
        return value;
    }
    // A token ends at the comma, which stays in text for the caller to skip.
    size_t end = text.find(',');
    if (end == std::string_view::npos) end = text.size();
    value.assign(text.substr(0, end));
    while (!value.empty() && is_space(value.back())) value.pop_back();
    text.remove_prefix(end);
    return value;
}

std::optional<uint64_t> parse_hex(std::string_view text) {
    // Sixteen hex digits just fill 64 bits, so the value cannot overflow; 0000001f gives 31.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

// Only a is lowered, so b must be passed in lower case.
bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<DigestFields> parse_digest_fields(std::string_view header) {
    if (header.size() < 7 || !same_nocase(header.substr(0, 7), "digest ")) return std::nullopt;
    header.remove_prefix(7);
    std::optional<std::string> nonce, cnonce, nc;
    while (!header.empty()) {
        while (!header.empty() && (is_space(header.front()) || header.front() == ',')) header.remove_prefix(1);
        size_t eq = header.find('=');
        if (eq == std::string_view::npos) break;
        std::string_view name = header.substr(0, eq);
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        header.remove_prefix(eq + 1);
        while (!header.empty() && is_space(header.front())) header.remove_prefix(1);
        auto value = take_value(header);
        if (!value) return std::nullopt;
        // A name given twice leaves it open which one the digest used.
        std::optional<std::string> *slot = same_nocase(name, "nonce")    ? &nonce
                                           : same_nocase(name, "cnonce") ? &cnonce
                                           : same_nocase(name, "nc")     ? &nc
                                                                         : nullptr;
        // The value of an unknown name has been consumed by now, so a comma or equals sign inside
        // its quotes is not taken for another field.
        if (!slot) continue;
        if (*slot) return std::nullopt;
        *slot = std::move(value);
    }
    if (!nonce || nonce->empty() || !cnonce || cnonce->empty() || !nc) return std::nullopt;
    auto count = parse_hex(*nc);
    if (!count || *count == 0) return std::nullopt;
    return DigestFields{std::move(*nonce), std::move(*cnonce), *count};
}

// For example, nonce "ab" with cnonce "c" gives 2:abc, while "a" with "bc" gives 1:abc.
std::string NonceLedger::key_of(const DigestFields &fields) {
    // The length first keeps the key unambiguous whatever the texts hold.
    return std::to_string(fields.nonce.size()) + ':' + fields.nonce + fields.cnonce;
}

// An unknown pair passes whatever its count. The capacity is not looked at, so admit() may still
// refuse what passes here.
bool NonceLedger::admissible(const DigestFields &fields, bool spend) const {
    auto it = entries_.find(key_of(fields));
    if (it == entries_.end()) return true;
    return !spend && !it->second.spent && fields.nc > it->second.highest_nc;
}

bool NonceLedger::admit(const DigestFields &fields, bool spend, Clock::time_point now) {
    // Scans at most about once a second, except when full: then expired entries must go before a
    // new pair is turned away.
    if (now - last_prune_ >= std::chrono::seconds(1) || entries_.size() >= capacity_) prune(now);
    std::string key = key_of(fields);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Refuses the newcomer instead of dropping a live entry, whose used counts would then be
        // accepted again.
        if (entries_.size() >= capacity_) return false;
        // A pair first seen with spend set is closed from the start: any later count is refused
        // while the entry lasts.
        entries_.emplace(std::move(key), Entry{fields.nc, spend, now});
        return true;
    }
    Entry &entry = it->second;
    // The count must rise but may skip: after 5, another 5 is refused and 7 passes, after which 6
    // is refused.
    if (spend || entry.spent || fields.nc <= entry.highest_nc) return false;
    entry.highest_nc = fields.nc;
    return true;
}

void NonceLedger::prune(Clock::time_point now) {
    last_prune_ = now;
    // The slack covers the library's clock ticking in whole seconds.
    const Clock::duration keep = lifetime_ + std::chrono::seconds(2);
    // Age runs from the first use and later requests do not renew it: with a lifetime of 300 s an
    // entry goes once it is more than 302 s old.
    std::erase_if(entries_, [&](const auto &item) { return now - item.second.first_seen > keep; });
}

}  // namespace mirqwebsrv
