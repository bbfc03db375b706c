#include "last_change.h"

#include "wire_room.h"
#include "xml_escape.h"

#include <algorithm>
#include <cctype>

namespace upnpkit {

namespace {

constexpr const char *kVariable = "LastChange";

// A variable or channel name goes into the XML as it is.
bool xml_name(const char *name) {
    if (!name || !*name) return false;
    for (const char *p = name; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

void merge(Changes &into, std::uint32_t instance, const Change &change) {
    std::vector<Change> &list = into[instance];
    auto same = std::find_if(list.begin(), list.end(), [&](const Change &c) {
        return c.variable == change.variable && c.channel == change.channel;
    });
    if (same == list.end())
        list.push_back(change);
    else
        same->value = change.value;
}

void render_instance(std::string &out, std::uint32_t instance, const std::vector<Change> &changes) {
    out += "<InstanceID val=\"" + std::to_string(instance) + "\">";
    for (const Change &c : changes) {
        out += "<" + c.variable;
        if (c.channel) out += " channel=\"" + escape_attribute(*c.channel) + "\"";
        out += " val=\"" + escape_attribute(c.value) + "\"/>";
    }
    out += "</InstanceID>";
}

// The info text that sends an event of the changes alone.
std::string event_text(const std::string &service, const std::string &xml) {
    return "event=" + service + " " + kVariable + " " + xml;
}

}  // namespace

bool fits(const UpnpkitLastChange &lc, const Changes &state) {
    const std::string xml = render_event(lc.event_namespace, state);
    return wire_length(xml) <= value_room(lc.device->id, lc.service, kVariable) &&
           wire_length(event_text(lc.service, xml)) <= info_room(lc.device->id);
}

std::string render_event(const std::string &event_namespace, const Changes &changes) {
    std::string out = "<Event xmlns=\"" + escape_attribute(event_namespace) + "\">";
    for (const auto &[instance, list] : changes) render_instance(out, instance, list);
    return out + "</Event>";
}

}  // namespace upnpkit

using namespace upnpkit;

std::optional<Clock::time_point> UpnpkitLastChange::due() {
    std::lock_guard<std::mutex> hold(lock);
    // While the period after a send runs, its end is due even with nothing
    // pending yet: changes made meanwhile then need no wake of their own.
    if (auto end = period_end(); end && Clock::now() < *end) return end;
    if (pending.empty()) return std::nullopt;
    return Clock::now();
}

std::optional<Clock::time_point> UpnpkitLastChange::period_end() const {
    if (!sent) return std::nullopt;
    return *sent + std::chrono::milliseconds(period_ms);
}

int UpnpkitLastChange::flush_locked() {
    // One send at a time: the stored state is always the latest.
    std::lock_guard<std::mutex> in_order(sending);
    Changes changes;
    std::string full;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (pending.empty()) return UPNPAPI_OK;
        changes.swap(pending);
        full = render_event(event_namespace, state);
        sent = Clock::now();
    }
    // The full state first: a subscriber that comes in between gets the
    // changes twice rather than not at all.
    int result = device->with_handle(
        [&](UpnpapiDevice *h) { return UpnpapiSetVar(h, service.c_str(), kVariable, full.c_str()); });
    if (result != UPNPAPI_OK) return result;  // a replay sends the full state
    // The changes are part of the state, so they fit where it fits.
    const std::string text = event_text(service, render_event(event_namespace, changes));
    result = device->with_handle([&](UpnpapiDevice *h) { return UpnpapiSetInfo(h, text.c_str()); });
    // The period counts from the event's leaving, so that subscribers see
    // events at least a period apart however long the sends take.
    std::lock_guard<std::mutex> hold(lock);
    sent = Clock::now();
    return result;
}

int UpnpkitLastChange::restore_locked(UpnpapiDevice *handle) {
    std::string full;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (state.empty()) return UPNPAPI_OK;
        full = render_event(event_namespace, state);
    }
    int result = UpnpapiSetVar(handle, service.c_str(), kVariable, full.c_str());
    // Tells the daemon that this variable's events come from the info text.
    const std::string text = event_text(service, full);
    if (int r = UpnpapiSetInfo(handle, text.c_str()); result == UPNPAPI_OK) result = r;
    return result;
}

extern "C" {

int UpnpkitLastChangeNew(UpnpkitDevice *device, const char *service_id, const char *event_namespace,
                         UpnpkitLastChange **out) {
    if (!device || !service_id || !*service_id || !event_namespace || !out) return UPNPAPI_ERR_PARAM;
    if (std::string_view(service_id).find(' ') != std::string_view::npos) return UPNPAPI_ERR_PARAM;
    auto builder = std::make_unique<UpnpkitLastChange>();
    builder->device = device;
    builder->service = service_id;
    builder->event_namespace = event_namespace;
    *out = builder.get();
    std::lock_guard<std::mutex> hold(device->lock);
    device->last_changes.push_back(std::move(builder));
    return UPNPAPI_OK;
}

int UpnpkitLastChangeSetModeration(UpnpkitLastChange *last_change, uint32_t period_ms) {
    if (!last_change) return UPNPAPI_ERR_PARAM;
    {
        std::lock_guard<std::mutex> hold(last_change->lock);
        last_change->period_ms = period_ms;
    }
    last_change->device->wake.fire();
    return UPNPAPI_OK;
}

int UpnpkitLastChangeSet(UpnpkitLastChange *last_change, uint32_t instance_id, const char *variable,
                         const char *channel, const char *value) {
    if (!last_change || !xml_name(variable) || !value) return UPNPAPI_ERR_PARAM;
    Change change{variable, channel ? std::optional<std::string>(channel) : std::nullopt, value};
    UpnpkitLastChange &lc = *last_change;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lc.lock);
        Changes state = lc.state;
        merge(state, instance_id, change);
        if (state == lc.state) return UPNPAPI_OK;  // no change, no event
        if (!fits(lc, state)) return UPNPAPI_ERR_TOO_LONG;
        lc.state = std::move(state);
        // The keeper is woken once per period at most: not while changes
        // wait already, nor while it waits for the end of a period.
        const auto end = lc.period_end();
        wake = lc.pending.empty() && !(end && Clock::now() < *end);
        merge(lc.pending, instance_id, change);
    }
    if (wake) changes_pending(lc.device);
    return UPNPAPI_OK;
}

int UpnpkitLastChangeFlush(UpnpkitLastChange *last_change) {
    if (!last_change) return UPNPAPI_ERR_PARAM;
    int result;
    {
        std::shared_lock<std::shared_mutex> use(last_change->device->handle_lock);
        result = last_change->flush_locked();
    }
    // A new period began: the keeper is to wake at its end.
    last_change->device->wake.fire();
    return result;
}

int UpnpkitLastChangeState(UpnpkitLastChange *last_change, char *buffer, uint32_t buffer_size, uint32_t *needed) {
    if (!last_change) return UPNPAPI_ERR_PARAM;
    std::string full;
    {
        std::lock_guard<std::mutex> hold(last_change->lock);
        full = render_event(last_change->event_namespace, last_change->state);
    }
    return copy_out(full, buffer, buffer_size, needed);
}

}  // extern "C"
