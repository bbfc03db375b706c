/*
 * Keeps offers by UDN for a limited time, each with a GLib timer that fires once. hold() points
 * the offer's hooks at its HeldState, which queues actions and answers with stored values. An
 * entry then leaves either through take(), which hands offer and state back with the actions still
 * waiting, or through end(), which fails those actions and reports the reason.
 */
#include "held_offers.h"

#include "upnp_errors.h"

#include <libgupnp/gupnp.h>

namespace upnpd_host {

namespace {

// Names the entry by UDN, not by iterator, so the timer looks it up afresh.
struct Expiry {
    HeldOffers *owner;
    std::string udn;
};

}  // namespace

// Timers go first, as they point to this object. Unlike clear(), this does not call ended_.
HeldOffers::~HeldOffers() {
    for (auto &[udn, h] : held_) {
        if (h.timer) g_source_remove(h.timer);
        h.state->fail_waiting();
    }
}

void HeldOffers::hold(Held held) {
    const std::string udn = held.offer->fetched().description.udn;
    if (auto old = held_.find(udn); old != held_.end()) end(old, "held again");
    // These pointers survive the moves of `held`, which move only the unique_ptrs.
    held.state->offer = held.offer.get();
    held.offer->set_hooks(*held.state);
    held.timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHoldSeconds,
        [](gpointer data) {
            auto *e = static_cast<Expiry *>(data);
            auto it = e->owner->held_.find(e->udn);
            if (it != e->owner->held_.end()) {
                // Zero keeps end() from removing the source that is running.
                it->second.timer = 0;  // this source ends with the return
                e->owner->end(it, "not offered again in time");
            }
            return G_SOURCE_REMOVE;
        },
        new Expiry{this, udn}, [](gpointer data) { delete static_cast<Expiry *>(data); });
    held_[udn] = std::move(held);
}

std::optional<HeldOffers::Held> HeldOffers::take(const Application &owner, const FetchedDevice &fetched) {
    auto it = held_.find(fetched.description.udn);
    if (it == held_.end()) return std::nullopt;
    if (it->second.owner != owner || !it->second.offer->offers(fetched)) {
        end(it, "replaced by a new description");
        return std::nullopt;
    }
    if (it->second.timer) g_source_remove(it->second.timer);
    Held h = std::move(it->second);
    h.timer = 0;
    held_.erase(it);
    return h;
}

// The entry leaves the map before the callback runs; the caller's iterator is invalid afterwards.
void HeldOffers::end(std::map<std::string, Held>::iterator it, const char *why) {
    if (it->second.timer) g_source_remove(it->second.timer);
    Held h = std::move(it->second);
    held_.erase(it);
    h.state->fail_waiting();
    ended_(h, why);
    // Destroyed after the log line: its root device's byebye goes out now.
}

void HeldOffers::clear() {
    while (!held_.empty()) end(held_.begin(), "the daemon stops");
}

// The 65th waiting action fails at once.
void HeldState::action_invoked(std::size_t service, GUPnPServiceAction *action) {
    if (waiting.size() < kMaxWaiting)
        waiting.emplace_back(service, action);
    else
        gupnp_service_action_return_error(action, kActionFailed, upnp_error_description("", kActionFailed));
}

std::optional<std::string> HeldState::reported_value(std::size_t service, const std::string &variable) {
    if (secure.event(variable) != 0) return std::nullopt;
    const mirqtools::Variable *v = variables.find(offer->fetched().description.services.at(service).id, variable);
    return v ? std::optional<std::string>(v->value) : std::nullopt;
}

void HeldState::fail_waiting() {
    for (const auto &[service, action] : waiting)
        gupnp_service_action_return_error(action, kActionFailed, upnp_error_description("", kActionFailed));
    // An action may be answered only once.
    waiting.clear();
}

}  // namespace upnpd_host
