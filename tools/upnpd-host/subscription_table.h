// The daemon's record of the GENA subscriptions GUPnP holds, beside GUPnP's
// own, which is out of reach: who holds each, when it was last renewed, how
// its NOTIFYs fare, and which have ended for their control point while
// GUPnP may still hold them. It chooses what a full service gives up.
//
// A service takes kSubscribersPerService subscriptions, all of them from
// one address if no other wants them (several control points on one PC).
// The bound stays below the 10 connections of the session GUPnP delivers a
// service's events with: a subscriber whose callback never answers holds
// one until the request times out (notify_timeout.h), so the others' events
// still find a free connection. A subscription counts against it as long as
// it is live or a NOTIFY of its is under way.
//
// An ended subscription lives on in GUPnP until its next NOTIFY (which GUPnP
// is made to answer itself) or its expiry. One that ended while its first
// NOTIFY was under way gets no next NOTIFY once that is answered: GUPnP
// 1.6 only marks a subscription unsubscribed before then, and keeps it,
// silent, until it expires; so the daemon UNSUBSCRIBEs it for GUPnP itself
// (notify_done). Each is charged to the address
// that ended it, by UNSUBSCRIBE or by evicting it: an address with
// kEndedPerAddress of them in a service evicts no more there, so that
// churn cannot pile them up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace upnpd_host {

constexpr std::size_t kSubscribersPerService = 8;
constexpr std::size_t kEndedPerAddress = 64;

class SubscriptionTable {
public:
    using Time = std::int64_t;  // monotonic, µs

    struct Subscription {
        std::string path, client;
        unsigned offer = 0;  // of the path (ServedPaths::offer_of)
        Time expires = 0, renewed = 0;
        unsigned notifying = 0;  // NOTIFYs queued or under way
        bool delivered = false;  // a NOTIFY was answered with success
        bool failed = false;     // the last NOTIFY failed or timed out
        bool ended = false;      // unsubscribed or evicted, GUPnP may still hold it
        std::string ended_by;    // the address charged with it
        std::string own_url;     // its event URL on the daemon's own address
        bool released = false;   // the daemon's own UNSUBSCRIBE is under way
    };

    // Where a new subscription to `path` from `client` goes: a free place,
    // the place of `evict` (which the caller ends), or none: until a NOTIFY
    // under way ends (at most one NOTIFY time-out), or for an address that
    // ended too many. What is evicted: a subscription whose last NOTIFY
    // failed; else, once every subscription's first NOTIFY was answered,
    // the least recently renewed of the address that holds the most.
    struct Place {
        bool found;
        std::string evict;
    };
    Place place_for(const std::string &path, const std::string &client) const;

    void add(const std::string &sid, const std::string &path, const std::string &client, const std::string &own_url,
             unsigned offer, Time expires, Time now);
    void renew(const std::string &sid, Time expires, Time now);
    void end(const std::string &sid, const std::string &by);
    bool ended(const std::string &sid) const;
    // GUPnP answered the UNSUBSCRIBE: it dropped the subscription if one of
    // its NOTIFYs had been delivered, and otherwise only marked it.
    void unsubscribed(const std::string &sid);
    void notify_queued(const std::string &sid, Time now);
    // `status` is the HTTP status of the NOTIFY (0: no answer in time).
    // Gives the event URL to UNSUBSCRIBE `sid` at when GUPnP now holds an
    // ended subscription that no NOTIFY would make it drop; else empty.
    std::string notify_done(const std::string &sid, unsigned status);
    // Expired subscriptions go, and those of services no longer offered in
    // the same offer (`offer_of` the path).
    void prune(Time now, const std::function<unsigned(const std::string &)> &offer_of);

private:
    std::map<std::string, Subscription> by_sid_;
};

}  // namespace upnpd_host
