/*
 * Keeps secure values for actions, keyed by service and action, and for events, keyed by variable.
 * Setters overwrite an existing entry or append a new one, so a key appears once and lookups
 * needn't handle duplicates. A lookup that finds nothing returns 0.
 */
#include "secure_settings.h"

#include <algorithm>

namespace mirqtools {

bool SecureSettings::set_action(const std::string &service, const std::string &action, std::int32_t secure,
                                std::size_t limit) {
    auto a = std::find_if(actions_.begin(), actions_.end(),
                          [&](const SecureAction &x) { return x.service == service && x.action == action; });
    // Comes before the limit test, so a known key can still change when the table is full.
    if (a != actions_.end()) {
        a->secure = secure;
        return true;
    }
    if (count() >= limit) return false;
    actions_.push_back({service, action, secure});
    return true;
}

bool SecureSettings::set_event(const std::string &variable, std::int32_t secure, std::size_t limit) {
    auto e = std::find_if(events_.begin(), events_.end(), [&](const SecureEvent &x) { return x.variable == variable; });
    if (e != events_.end()) {
        e->secure = secure;
        return true;
    }
    if (count() >= limit) return false;
    events_.push_back({variable, secure});
    return true;
}

std::int32_t SecureSettings::action(const std::string &service, const std::string &action) const {
    std::int32_t any = 0;
    for (const SecureAction &a : actions_) {
        if (a.action != action) continue;
        if (a.service == service) return a.secure;
        // An entry with an empty service is a fallback for all services. It is only remembered, as
        // an exact match may follow: with ("", "x", 2) and ("s", "x", 0), service "s" gets 0 and
        // others get 2.
        if (a.service.empty()) any = a.secure;
    }
    return any;
}

std::int32_t SecureSettings::event(const std::string &variable) const {
    for (const SecureEvent &e : events_)
        if (e.variable == variable) return e.secure;
    return 0;
}

// Counts only the characters of the stored names, without container overhead or the secure
// numbers.
std::size_t SecureSettings::bytes() const {
    std::size_t n = 0;
    for (const SecureAction &a : actions_) n += a.service.size() + a.action.size();
    for (const SecureEvent &e : events_) n += e.variable.size();
    return n;
}

}  // namespace mirqtools
