// The LastChange of one AV service: its state per InstanceID and channel,
// the changes not sent yet, and the Event XML of both.
#pragma once

#include "kit_device.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace upnpkit {

struct Change {
    std::string variable;
    std::optional<std::string> channel;
    std::string value;
    bool operator==(const Change &) const = default;
};

// InstanceID to its changes, in the order of their first change.
using Changes = std::map<std::uint32_t, std::vector<Change>>;

std::string render_event(const std::string &event_namespace, const Changes &changes);

}  // namespace upnpkit

struct UpnpkitLastChange;

namespace upnpkit {

// Whether the state fits into the variable and into one event: then every
// set of its changes fits too, being a part of it.
bool fits(const UpnpkitLastChange &lc, const Changes &state);

}  // namespace upnpkit

struct UpnpkitLastChange {
    UpnpkitDevice *device = nullptr;
    std::string service, event_namespace;

    std::mutex sending;  // held while a flush sends, before lock
    std::mutex lock;     // the members below
    std::uint32_t period_ms = 200;
    upnpkit::Changes state, pending;
    std::optional<upnpkit::Clock::time_point> sent;  // the last send

    // When the keeper is to send: the end of the period after a send while it
    // runs, else now when changes are pending; none otherwise.
    std::optional<upnpkit::Clock::time_point> due();
    // The end of the period after the last send; caller holds lock.
    std::optional<upnpkit::Clock::time_point> period_end() const;
    // Sends the pending changes; caller holds device->handle_lock.
    int flush_locked();
    // Sends the full state to a daemon that has just taken the device;
    // caller holds device->handle_lock exclusively.
    int restore_locked(UpnpapiDevice *handle);
};
