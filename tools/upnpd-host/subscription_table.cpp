#include "subscription_table.h"

#include <algorithm>

namespace upnpd_host {

namespace {

// An ended subscription's record outlives GUPnP's timer, which counts whole
// seconds and may fire late, so that no renewal reaches GUPnP before it.
constexpr SubscriptionTable::Time kEndedMarginUs = 5'000'000;

// How long the record that a first NOTIFY makes waits for the answer to
// its SUBSCRIBE (add); far longer than that answer takes.
constexpr SubscriptionTable::Time kFirstNotifyUs = 60'000'000;

bool counts(const SubscriptionTable::Subscription &s) { return !s.ended || s.notifying > 0; }

// Ending it frees its place at once: no NOTIFY of its holds a connection.
bool evictable(const SubscriptionTable::Subscription &s) { return !s.ended && s.notifying == 0; }

}  // namespace

SubscriptionTable::Place SubscriptionTable::place_for(const std::string &path, const std::string &client) const {
    std::map<std::string, std::size_t> held;  // address -> places it holds
    std::size_t taken = 0, charged = 0;
    for (const auto &[sid, s] : by_sid_) {
        if (s.path != path) continue;
        if (counts(s)) {
            ++taken;
            ++held[s.client];
        }
        charged += s.ended && s.ended_by == client;
    }
    if (taken < kSubscribersPerService) return {true, {}};
    if (charged >= kEndedPerAddress) return {false, {}};
    // Subscriptions whose callbacks failed first, then the least recently
    // renewed of the address that holds the most (the newcomer's own
    // included, as if it held one more).
    ++held[client];
    std::size_t most = 0;
    for (const auto &[address, n] : held) most = std::max(most, n);
    const std::string *failed = nullptr, *share = nullptr;
    Time failed_renewed = 0, share_renewed = 0;
    bool unproven = false;
    for (const auto &[sid, s] : by_sid_) {
        if (s.path != path) continue;
        unproven = unproven || (!s.ended && !s.delivered && s.notifying > 0);
        if (!evictable(s)) continue;
        if (s.failed && (!failed || s.renewed < failed_renewed)) {
            failed = &sid;
            failed_renewed = s.renewed;
        }
        if (held[s.client] == most && (!share || s.renewed < share_renewed)) {
            share = &sid;
            share_renewed = s.renewed;
        }
    }
    if (failed) return {true, *failed};
    // A subscription whose first NOTIFY is under way may yet fail (within
    // one NOTIFY time-out): until then no subscriber that works gives way.
    if (share && !unproven) return {true, *share};
    return {false, {}};
}

void SubscriptionTable::add(const std::string &sid, const std::string &path, const std::string &client,
                            const std::string &own_url, unsigned offer, Time expires, Time now) {
    Subscription &s = by_sid_[sid];  // its first NOTIFY may be queued already
    s.path = path;
    s.client = client;
    s.own_url = own_url;
    s.offer = offer;
    s.expires = expires;
    s.renewed = now;
}

void SubscriptionTable::renew(const std::string &sid, Time expires, Time now) {
    auto it = by_sid_.find(sid);
    if (it == by_sid_.end()) return;
    it->second.expires = expires;
    it->second.renewed = now;
}

void SubscriptionTable::end(const std::string &sid, const std::string &by) {
    auto it = by_sid_.find(sid);
    if (it == by_sid_.end()) return;
    it->second.ended = true;
    it->second.ended_by = by;
}

bool SubscriptionTable::ended(const std::string &sid) const {
    auto it = by_sid_.find(sid);
    return it != by_sid_.end() && it->second.ended;
}

void SubscriptionTable::unsubscribed(const std::string &sid) {
    auto it = by_sid_.find(sid);
    if (it == by_sid_.end()) return;
    if (it->second.delivered)
        by_sid_.erase(it);
    else
        end(sid, it->second.client);  // until it expires: GUPnP would still take a renewal
}

void SubscriptionTable::notify_queued(const std::string &sid, Time now) {
    auto [it, made] = by_sid_.try_emplace(sid);
    // GUPnP queues the first NOTIFY before its answer to the SUBSCRIBE is
    // seen (add).
    if (made) it->second.expires = now + kFirstNotifyUs;
    ++it->second.notifying;
}

std::string SubscriptionTable::notify_done(const std::string &sid, unsigned status) {
    auto it = by_sid_.find(sid);
    if (it == by_sid_.end()) return {};
    Subscription &s = it->second;
    if (s.notifying > 0) --s.notifying;
    // GUPnP drops a subscription whose NOTIFY is answered 412.
    if (status == 412) {
        by_sid_.erase(it);
        return {};
    }
    bool ok = status >= 200 && status < 300;
    s.delivered = s.delivered || ok;
    s.failed = !ok;
    // Its UNSUBSCRIBE, answered now that a NOTIFY was delivered, erases it
    // here too (unsubscribed).
    if (!ok || !s.ended || s.released || s.own_url.empty()) return {};
    s.released = true;
    return s.own_url;
}

void SubscriptionTable::prune(Time now, const std::function<unsigned(const std::string &)> &offer_of) {
    std::erase_if(by_sid_, [&](const auto &entry) {
        const Subscription &s = entry.second;
        return s.expires + (s.ended ? kEndedMarginUs : 0) <= now || offer_of(s.path) != s.offer;
    });
}

}  // namespace upnpd_host
