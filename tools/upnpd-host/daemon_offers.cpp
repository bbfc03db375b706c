// A device's offer to the network: made once its description is fetched,
// kept or taken back when its application offers the same description
// again, withdrawn (byebye), and the GENA events of its variables.
#include "daemon.h"

#include "upnp_errors.h"
#include "wire.h"

#include <libgupnp/gupnp.h>
#include <utility>

namespace upnpd_host {

using mirqtools::daemon::ident;
using mirqtools::daemon::kCodeNotOffered;

// Returns the reason for a refusal, or an empty string when the offer may go ahead. The claim on
// the UDN is tried last, so an offer that fails an earlier check claims nothing. The device itself
// is left out of the search, which lets it replace its own offer.
std::string Daemon::refused_offer(const HostDevice &d, const FetchedDevice &fetched) {
    const std::string &udn = fetched.description.udn;
    for (const auto &[key, other] : devices_)
        if (other.get() != &d && other->offered && other->offered->fetched().description.udn == udn)
            return "the UDN " + udn + " is offered already by " + ident(other->id);
    auto app = application_at(d.key.app_path);
    if (!app) return "the application's socket " + d.key.app_path + " is gone";
    if (!owners_.claim(udn, *app)) {
        const Application *owner = owners_.owner(udn);
        return "the UDN " + udn + " belongs to the application of " + owner->path + " (user " +
               std::to_string(owner->user) + "), which offered it first";
    }
    return "";
}

// True when an existing offer serves the request and alive() has answered it; false tells offer()
// to create a new one. The device's own offer is tried first, then one held since the application
// left. Even a false result can have an effect: take() ends a held offer of this UDN that does not
// match.
bool Daemon::offer_again(HostDevice &d, const FetchedDevice &fetched, const std::string &reply) {
    if (d.offered && d.offered->ready() && d.offered->offers(fetched)) {
        alive(d.key, reply, "; the same description again: nothing changed");
        return true;
    }
    auto app = application_at(d.key.app_path);
    std::optional<HeldOffers::Held> held = app ? held_.take(*app, fetched) : std::nullopt;
    if (!held) return false;
    // The device may still have an offer with another description, which has to go before the held
    // one takes its place.
    withdraw(d, "replaced by a new description");
    d.offered = std::move(held->offer);
    // While held, the offer called into held->state, which is destroyed when this function
    // returns, so the hooks must move to the device.
    d.offered->set_hooks(d);
    // What changed while the application was away reaches the subscribers now.
    const auto &services = d.offered->fetched().description.services;
    for (std::size_t i = 0; i < services.size(); ++i)
        for (const ScpdVariable &v : d.offered->fetched().scpds[i].variables) {
            // The held copy has what subscribers last heard, d.variables what the application has
            // set since. With "3" held and "5" now an event goes out; with "3" in both none does.
            // A variable without a held value counts as changed, one with a secure setting for
            // events is skipped.
            const mirqtools::Variable *now = d.variables.find(services[i].id, v.name);
            const mirqtools::Variable *before = held->state->variables.find(services[i].id, v.name);
            if (v.evented && now && d.secure.event(v.name) == 0 && (!before || before->value != now->value))
                d.offered->notify(i, v.name, now->value);
        }
    // The actions that came meanwhile follow, in their order. The device may
    // be forgotten inside alive() or invoke() (its application gone): then they fail.
    const DeviceKey key = d.key;
    alive(key, reply, "; offer taken back: URLs and subscriptions kept");
    // The exchange leaves the held list empty, so each action has one place where it is answered.
    // The device is looked up anew for each, because the previous invoke() may have erased it.
    for (auto &[service, action] : std::exchange(held->state->waiting, {})) {
        auto it = devices_.find(key);
        if (it == devices_.end() || !it->second->offered)
            gupnp_service_action_return_error(action, kActionFailed, upnp_error_description("", kActionFailed));
        else
            invoke(*it->second, service, action);
    }
    return true;
}

// Ends a fetch, with either a device or an error. From here on an empty `problem` means that the
// offer can go on: refused_offer() may fill it, and so may OfferedDevice::create().
void Daemon::offer(HostDevice &d, unsigned prefix, std::optional<FetchedDevice> fetched, const std::string &error,
                   const std::string &reply) {
    d.fetch.reset();
    std::string problem = error;
    if (fetched) problem = refused_offer(d, *fetched);
    if (problem.empty() && offer_again(d, *fetched, reply)) return;
    if (problem.empty()) {
        // The old offer goes first: it may have the same UDN as the new one, as refused_offer()
        // does not count the device's own.
        withdraw(d, "replaced by a new description");
        DeviceKey key = d.key;
        // The callback captures copies of the key and the reply, and alive() looks the device up
        // by that key, so no reference to d has to last until then.
        d.offered = OfferedDevice::create(
            network_, prefix, std::move(*fetched), d, [this, key, reply] { alive(key, reply); }, problem);
    }
    if (!d.offered || !problem.empty()) {
        d.offered.reset();
        Value detail = Value::object();
        detail.set("reason", problem);
        emit("not-offered", &d, detail, problem);
        // The code completes the reply's prefix, where alive() puts "0" for success.
        send(d.key.app_path, reply + std::to_string(kCodeNotOffered));
    }
}

// Logs the offer and answers the application, for a new offer as for one kept or taken back. The
// key must be in devices_, since at() throws otherwise, and the device must have its offer set.
void Daemon::alive(const DeviceKey &key, const std::string &reply, const char *note) {
    HostDevice &d = *devices_.at(key);
    const FetchedDevice &f = d.offered->fetched();
    Value services = Value::array();
    std::string list;
    for (const ServiceDescription &s : f.description.services) {
        services.push(s.id);
        list += (list.empty() ? "" : ", ") + s.id;
    }
    Value detail = Value::object();
    detail.set("udn", f.description.udn).set("location", d.offered->location()).set("services", std::move(services));
    emit("alive", &d, detail, f.description.udn + " at " + d.offered->location() + " (" + list + ")" + note);
    // Sent last: the device may be forgotten during the send when its application turns out to be
    // gone.
    send(d.key.app_path, reply + "0");
}

// Does nothing without an offer, so callers need not check and a second call logs no second
// byebye. The actions are failed and the event is logged before the reset, as both steps belong to
// the offer that it destroys.
void Daemon::withdraw(HostDevice &d, const char *why) {
    if (!d.offered) return;
    fail_actions(d.key, why);
    Value detail = Value::object();
    detail.set("udn", d.offered->fetched().description.udn).set("reason", why);
    emit("byebye", &d, detail, d.offered->fetched().description.udn + " (" + why + ")");
    d.offered.reset();
}

// Gives up a device's offer, with a hold if possible. Only an offer that is ready and whose UDN
// has an owner is held, because take() later compares that owner with the application that
// returns. Otherwise the offer is withdrawn at once. Either way d.offered is empty afterwards.
void Daemon::release(HostDevice &d, const char *why) {
    const Application *owner = d.offered ? owners_.owner(d.offered->fetched().description.udn) : nullptr;
    if (!owner || !d.offered->ready()) {
        withdraw(d, why);
        return;
    }
    // Actions already passed to the application fail now; only those that arrive during the hold
    // wait for its return.
    fail_actions(d.key, why);
    const std::string udn = d.offered->fetched().description.udn;
    Value detail = Value::object();
    detail.set("udn", udn).set("reason", why).set("seconds", HeldOffers::kHoldSeconds);
    emit("held", &d, detail,
         udn + " (" + why + "): its URLs and subscriptions are kept " + std::to_string(HeldOffers::kHoldSeconds) +
             " s for the application to offer it again");
    // The values are copied, as the device is usually erased right after this while the held offer
    // still has to answer with them.
    auto state = std::make_unique<HeldState>();
    state->variables = d.variables;
    state->secure = d.secure;
    held_.hold({*owner, d.app, d.id, std::move(d.offered), std::move(state)});
}

// Logs through the console directly with the names stored in `held`, as there may be no HostDevice
// left to pass to emit().
void Daemon::hold_ended(const HeldOffers::Held &held, const char *why) {
    const std::string &udn = held.offer->fetched().description.udn;
    Value detail = Value::object();
    detail.set("udn", udn).set("reason", why);
    console_.event("byebye", held.app, held.id, detail, udn + " (" + why + ")");
}

// Finds the services, as indexes into the description, whose subscribers must hear of a new value.
// It has to run before the value is stored, because it compares with the stored one: with "1"
// stored, "1" gives nothing and "2" gives the service. An empty `service` matches every service
// that declares the variable as evented.
std::vector<std::size_t> Daemon::events_due(const HostDevice &d, const std::string &service,
                                            const std::string &variable, const std::string &value) {
    std::vector<std::size_t> due;
    if (!d.offered) return due;
    if (d.secure.event(variable) != 0) return due;  // GENA carries no credentials
    const auto &services = d.offered->fetched().description.services;
    for (std::size_t i = 0; i < services.size(); ++i) {
        if ((!service.empty() && services[i].id != service) || !d.offered->fetched().scpds[i].evented(variable))
            continue;
        // An event says that a value changed: subscribers already have one that stays.
        const mirqtools::Variable *now = d.variables.find(services[i].id, variable);
        if (!now || now->value != value) due.push_back(i);
    }
    return due;
}

// Takes the indexes from events_due(), so the caller can store the value between the two calls. A
// list that is not empty needs the offer it was made from to be still in place.
void Daemon::notify(HostDevice &d, const std::vector<std::size_t> &services, const std::string &variable,
                    const std::string &value) {
    for (std::size_t i : services) d.offered->notify(i, variable, value);
}

}  // namespace upnpd_host
