/*
 * Carries actions of control points to the applications and the answers back, and puts devices on
 * the network and takes them off. invoke() refuses an action, answers it from stored variables, or
 * records it in actions_ under a request number and sends it on. An ACTION_RESP, the deadline or a
 * withdrawal then leads to finish_action(), the one place that removes a recorded action and
 * answers it. offer() creates the network device from the fetched documents and alive() tells the
 * application once it is up. forget() and shutdown() go through withdraw(), which settles the
 * waiting actions before the network device is destroyed.
 */
#include "daemon.h"

#include "daemon_socket.h"
#include "wire.h"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

namespace upnpd_host {

namespace wire = mirqtools::wire;
using mirqtools::daemon::ident;
using wire::show;

namespace {

// UPnP error codes by GUPnP's names, as numbers for the wire and the log.
constexpr std::uint32_t kInvalidAction = GUPNP_CONTROL_ERROR_INVALID_ACTION;
constexpr std::uint32_t kInvalidArgs = GUPNP_CONTROL_ERROR_INVALID_ARGS;
constexpr std::uint32_t kActionFailed = GUPNP_CONTROL_ERROR_ACTION_FAILED;
// UPnP error codes GUPnP has no name for: a secure action without the
// device's credentials, and the range left to the vendor's own errors.
constexpr std::uint32_t kActionNotAuthorized = 606;
constexpr std::uint32_t kFirstVendorCode = 600;
constexpr std::uint32_t kLastVendorCode = 899;

// Whether GUPnP has a description of its own for the code.
bool standard_code(std::uint32_t code) {
    return code == kInvalidAction || code == kInvalidArgs || code == kActionFailed;
}

// The application's code as a control point may see it; anything else fails the action.
std::uint32_t upnp_code(std::uint32_t code) {
    // Lets 401, 402, 501 and 600 to 899 through: 701 stays 701, while 403 or 900 becomes 501. A 0
    // would become 501 too, so success has to be handled by the caller.
    return standard_code(code) || (code >= kFirstVendorCode && code <= kLastVendorCode) ? code : kActionFailed;
}

// Why a secure action's request is not authorised; "" when it carries HTTP
// Basic credentials equal to the device's.
std::string unauthorized(SoupServerMessage *msg, const HostDevice &d) {
    // Two empty texts count as no credentials, so SETAUTH with nothing in it leaves the secure
    // actions refused.
    if (!d.auth_set || (d.auth_user.empty() && d.auth_password.empty())) return "the device set no credentials";
    const char *header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    if (!header) return "no credentials";
    // HTTP scheme names ignore case, so "basic " is accepted as well.
    if (g_ascii_strncasecmp(header, "Basic ", 6) != 0) return "credentials not of the Basic scheme";
    gsize n = 0;
    guchar *decoded = g_base64_decode(header + 6, &n);
    // Built with the decoded length, not up to the first zero byte, so the comparison below covers
    // every byte that was sent.
    const std::string given = decoded ? std::string(reinterpret_cast<char *>(decoded), n) : std::string();
    g_free(decoded);
    if (given.find(':') == std::string::npos) return "credentials not of the form user:password";
    return given == d.auth_user + ":" + d.auth_password ? "" : "wrong user name or password";
}

// The GValue holds its own copy of the text, which g_value_unset() frees.
void set_out_argument(GUPnPServiceAction *action, const std::string &name, const std::string &value) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, value.c_str());
    gupnp_service_action_set_value(action, name.c_str(), &v);
    g_value_unset(&v);
}

}  // namespace

void HostDevice::action_invoked(std::size_t service, GUPnPServiceAction *action) {
    daemon.invoke(*this, service, action);
}

std::optional<std::string> HostDevice::reported_value(std::size_t service, const std::string &variable) {
    // No value is given while the device is not offered, which includes the time offer() is still
    // creating it, nor for a variable whose secure switch is on.
    if (!offered || secure.event(variable) != 0) return std::nullopt;
    const mirqtools::Variable *v = variables.find(offered->fetched().description.services.at(service).id, variable);
    return v ? std::optional<std::string>(v->value) : std::nullopt;
}

void Daemon::invoke(HostDevice &d, std::size_t service, GUPnPServiceAction *action) {
    const ServiceDescription &sd = d.offered->fetched().description.services.at(service);
    const std::string name = gupnp_service_action_get_name(action);
    // The index counts in both lists: services[i] is described by scpds[i]. The result is null for
    // an action the SCPD does not have, which ends below as 402.
    const ScpdAction *a = d.offered->fetched().scpds.at(service).action(name);
    SoupServerMessage *msg = gupnp_service_action_get_message(action);
    const char *host = soup_server_message_get_remote_host(msg);
    // Copied, because the host text belongs to the message that is released below; an unknown host
    // gives an empty peer, and an address that is not an internet one leaves port 0.
    std::string peer = host ? host : "";
    guint16 port = 0;
    if (GSocketAddress *addr = soup_server_message_get_remote_address(msg); G_IS_INET_SOCKET_ADDRESS(addr))
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addr));
    const std::string refused = d.secure.action(sd.id, name) == 0 ? "" : unauthorized(msg, d);
    // gupnp_service_action_get_message() handed over a reference. It is given back only here
    // because unauthorized() still reads the request headers.
    g_object_unref(msg);
    // The JSON members only when they are printed: this runs for every action.
    Value detail;
    if (console_.json())
        detail = Value::object().set("service", sd.id).set("action", name).set("peer", peer).set("port", port);
    std::string from = " from " + peer + ":" + std::to_string(port);
    // Comes before the look at the arguments and before a request number is taken, so a refused
    // action leaves nothing waiting.
    if (!refused.empty()) {
        detail.set("reason", refused);
        emit("refused-action", &d, detail,
             ident(sd.id) + " " + ident(name) + from + " -> 606 (secure action, " + refused + ")");
        gupnp_service_action_return_error(action, kActionNotAuthorized, "Action not authorized");
        return;
    }
    // The out-arguments are copied for PendingAction, which must not depend on the description
    // staying in memory.
    std::vector<ScpdArgument> outputs;
    std::size_t inputs = 0;
    for (const ScpdArgument &arg : a ? a->arguments : std::vector<ScpdArgument>{})
        arg.in ? void(++inputs) : outputs.push_back(arg);
    // Counted first: GUPnP warns about every argument asked for that is missing.
    bool args_ok = a && gupnp_service_action_get_argument_count(action) == inputs;
    // Tried before a request number is taken; on false the action is untouched and goes the normal
    // way.
    if (args_ok && inputs == 0 && d.answers_gets && answer_from_variables(d, sd.id, *a, action, from, detail)) return;
    // The checks that follow can still refuse the action, so the numbers the application sees may
    // have gaps.
    std::uint32_t reqno = next_reqno();
    // Eight fields separated by colons, then a name and a value for each in-argument in the order
    // of the SCPD: two in-arguments make twelve fields.
    std::string text = "ACTION:" + d.key.wire_id + ":" + std::to_string(reqno) + ":" + wire::quote(peer) + ":" +
                       std::to_string(port) + ":" + wire::quote(sd.udn) + ":" + wire::quote(sd.id) + ":" +
                       wire::quote(name);
    std::string shown;
    // With args_ok false the list is empty, which also keeps a null action from being used. The
    // list is chosen once, so clearing args_ok inside does not end the loop.
    for (const ScpdArgument &arg : args_ok ? a->arguments : std::vector<ScpdArgument>{}) {
        if (!arg.in) continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        gupnp_service_action_get_value(action, arg.name.c_str(), &v);
        const char *value = g_value_get_string(&v);
        // An equal count does not prove equal names: if the SCPD wants A and B and the request has
        // A and C, both counts are 2, but B yields a null string here.
        args_ok = args_ok && value;
        text += ":" + wire::quote(arg.name) + ":" + wire::quote(value ? value : "");
        shown += " " + ident(arg.name) + "=" + show(value ? value : "", 60);
        g_value_unset(&v);
    }
    if (!args_ok) {
        emit("refused-action", &d, detail,
             ident(sd.id) + " " + ident(name) + from + " -> 402 (the arguments do not match the SCPD)");
        gupnp_service_action_return_error(action, kInvalidArgs, nullptr);
        return;
    }
    // Tested before the action is recorded, so no entry waits for a message that was never sent.
    if (text.size() > wire::kMaxText) {
        emit("refused-action", &d, detail,
             ident(sd.id) + " " + ident(name) + from + " -> 501 (does not fit into one datagram)");
        gupnp_service_action_return_error(action, kActionFailed, nullptr);
        return;
    }
    if (detail.is_object()) detail.set("reqno", reqno);
    emit("action", &d, detail, "#" + std::to_string(reqno) + " " + ident(sd.id) + " " + ident(name) + shown + from);
    // Must be recorded before send(): if the socket turns out to be gone, vanished() withdraws the
    // device and fails its recorded actions, and this one has to be among them for the control
    // point to get an answer.
    actions_[reqno] = {d.key, action, sd.id, name, std::move(outputs)};
    deadlines_.start(reqno);
    // The device may be forgotten inside send(); nothing of it is used after.
    send(d.key.app_path, text);
}

bool Daemon::answer_from_variables(HostDevice &d, const std::string &service_id, const ScpdAction &a,
                                   GUPnPServiceAction *action, const std::string &from, Value detail) {
    // All values are collected before any is set, so returning false leaves the action as it was
    // for the application to answer.
    std::vector<const mirqtools::Variable *> values;
    for (const ScpdArgument &arg : a.arguments) {
        // An in-argument ends the attempt just as a missing value does. Hence nothing is skipped,
        // and values[i] belongs to a.arguments[i] in the loop below.
        const mirqtools::Variable *v = arg.in ? nullptr : d.variables.find(service_id, arg.related);
        if (!v) return false;
        values.push_back(v);
    }
    // An action without results may do something else: only the application knows.
    if (values.empty()) return false;
    std::string summary = ident(service_id) + " " + ident(a.name) + from + " -> 0";
    for (std::size_t i = 0; i < values.size(); ++i) {
        set_out_argument(action, a.arguments[i].name, values[i]->value);
        summary += " " + ident(a.arguments[i].name) + "=" + show(values[i]->value, 40);
    }
    gupnp_service_action_return_success(action);
    if (detail.is_object()) detail.set("code", 0);
    emit("stored-answer", &d, detail, summary);
    return true;
}

void Daemon::action_expired(std::uint32_t reqno) {
    finish_action(reqno, kActionFailed, "no answer from the application in time");
}

// The fields in raw are the device identifier, the request number and the code; action is false
// for a SETINFO_RESP, which is only logged as dropped.
void Daemon::answered(bool action, const std::vector<std::string> &raw, const std::string &sender) {
    if (!action) {
        drop(sender, "SETINFO_RESP #" + (raw.size() > 1 ? ident(raw[1]) : std::string("?")) +
                         " answers no waiting info message");
        return;
    }
    if (raw.size() < 3) {
        drop(sender, "ACTION_RESP without identifier, request number and code");
        return;
    }
    auto code = wire::parse_u32(raw[2]);
    // Cannot be mistaken for an answer to an action, as next_reqno() never hands out 0.
    if (raw[0] == "0" && raw[1] == "0") {
        Value detail = Value::object();
        detail.set("code", code ? Value(*code) : Value());
        console_.event("down-answer", wire::app_name_of(sender).value_or(sender), "", detail,
                       "the application's answer to a device-down: " + show(raw[2], 20));
        return;
    }
    auto reqno = wire::parse_u32(raw[1]);
    auto it = reqno ? actions_.find(*reqno) : actions_.end();
    // The number alone is not enough: sender and identifier must be those the ACTION went to, so
    // one application cannot finish an action of another, nor one device that of its neighbour.
    if (it == actions_.end() || it->second.key.app_path != sender || it->second.key.wire_id != raw[0]) {
        drop(sender, "ACTION_RESP #" + ident(raw[1]) + " answers no waiting action");
        return;
    }
    // An unreadable code still settles the action, as 501, instead of leaving the control point to
    // wait for the deadline.
    finish_action(*reqno, code ? *code : kActionFailed, code ? "" : "the answer's code is not a number");
}

void Daemon::finish_action(std::uint32_t reqno, std::uint32_t code, const char *why) {
    auto it = actions_.find(reqno);
    if (it == actions_.end()) return;
    // Moved out and erased before the answer goes out, so each action is answered once; a later
    // call with the same number finds nothing and returns.
    PendingAction p = std::move(it->second);
    actions_.erase(it);
    // After the erase, so that the check given to deadlines_ no longer counts this request as
    // waiting.
    deadlines_.answered();
    auto dev = devices_.find(p.key);
    HostDevice *d = dev == devices_.end() ? nullptr : dev->second.get();
    // Code 0 stays 0 only while the device exists, so d is not null wherever answer is 0; without
    // the device it becomes 501. An application's 403 is also answered as 501, and the summary
    // then shows both numbers.
    std::uint32_t answer = code == 0 && d ? 0 : upnp_code(code == 0 ? kActionFailed : code);
    std::string summary = "#" + std::to_string(reqno) + " " + ident(p.name) + " -> " + std::to_string(code);
    if (answer != code) summary += ", answered " + std::to_string(answer);
    if (why && *why) summary += " (" + std::string(why) + ")";
    Value detail;
    if (console_.json()) detail = Value::object().set("reqno", reqno).set("code", code).set("upnp", answer);
    if (answer == 0) {
        for (const ScpdArgument &out : p.outputs) {
            // Read now and not when the action came in, so the application sets its results with
            // SETVAR before it sends ACTION_RESP. A variable it never set goes out as an empty
            // text.
            const mirqtools::Variable *v = d->variables.find(p.service_id, out.related);
            set_out_argument(p.action, out.name, v ? v->value : "");
            summary += " " + ident(out.name) + "=" + show(v ? v->value : "", 40);
        }
        gupnp_service_action_return_success(p.action);
    } else {
        // A null text leaves the wording to GUPnP, which has one for the standard codes only.
        gupnp_service_action_return_error(p.action, answer, standard_code(answer) ? nullptr : "Application error");
    }
    // When the device is gone its name comes from the key, which holds the escaped form.
    console_.event("action-result", d ? d->app : "", d ? d->id : wire::unescape(p.key.wire_id), detail, summary);
}

void Daemon::fail_actions(const DeviceKey &key, const char *why) {
    // The numbers are gathered first, because finish_action() erases from the map being searched.
    std::vector<std::uint32_t> waiting;
    for (const auto &[reqno, p] : actions_)
        if (p.key == key) waiting.push_back(reqno);
    for (std::uint32_t reqno : waiting) finish_action(reqno, kActionFailed, why);
}

void Daemon::offer(HostDevice &d, unsigned prefix, std::optional<FetchedDevice> fetched, const std::string &error,
                   const std::string &reply) {
    d.fetch.reset();
    std::string problem = error;
    // The device itself is left out of the search, so it may replace its description by one with
    // the same UDN.
    if (fetched)
        for (const auto &[key, other] : devices_)
            if (other.get() != &d && other->offered &&
                other->offered->fetched().description.udn == fetched->description.udn)
                problem = "the UDN " + fetched->description.udn + " is offered already by " + ident(other->id);
    if (problem.empty()) {
        // The old device goes before the new one is created, so that the two are never offered
        // side by side under one UDN.
        withdraw(d, "replaced by a new description");
        DeviceKey key = d.key;
        // A failure is reported through problem. On success nothing is replied here, since alive()
        // does that.
        d.offered = OfferedDevice::create(
            network_, prefix, std::move(*fetched), d, [this, key, reply] { alive(key, reply); }, problem);
    }
    if (!d.offered || !problem.empty()) {
        d.offered.reset();
        Value detail = Value::object();
        detail.set("reason", problem);
        emit("not-offered", &d, detail, problem);
        // Stays last, as send() may remove the device d refers to.
        send(d.key.app_path, reply + std::to_string(mirqtools::daemon::kCodeNotOffered));
    }
}

// Needs a device that is registered and offered: at() throws for an unknown key.
void Daemon::alive(const DeviceKey &key, const std::string &reply) {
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
    emit("alive", &d, detail, f.description.udn + " at " + d.offered->location() + " (" + list + ")");
    send(d.key.app_path, reply + "0");
}

void Daemon::withdraw(HostDevice &d, const char *why) {
    if (!d.offered) return;
    // Comes first, because the waiting actions belong to the service that reset() destroys. The
    // event, too, must precede the reset, as it reads the UDN from the offered device.
    fail_actions(d.key, why);
    Value detail = Value::object();
    detail.set("udn", d.offered->fetched().description.udn).set("reason", why);
    emit("byebye", &d, detail, d.offered->fetched().description.udn + " (" + why + ")");
    d.offered.reset();
}

std::vector<std::size_t> Daemon::events_due(const HostDevice &d, const std::string &service,
                                            const std::string &variable, const std::string &value) {
    std::vector<std::size_t> due;
    if (!d.offered) return due;
    if (d.secure.event(variable) != 0) return due;  // GENA carries no credentials
    const auto &services = d.offered->fetched().description.services;
    for (std::size_t i = 0; i < services.size(); ++i) {
        // An empty service stands for all of them: if services 0 and 2 both event the variable,
        // the result is {0, 2}, or {0} when service 2 has this value already.
        if ((!service.empty() && services[i].id != service) || !d.offered->fetched().scpds[i].evented(variable))
            continue;
        // An event says that a value changed: subscribers already have one that stays.
        const mirqtools::Variable *now = d.variables.find(services[i].id, variable);
        if (!now || now->value != value) due.push_back(i);
    }
    return due;
}

void Daemon::notify(HostDevice &d, const std::vector<std::size_t> &services, const std::string &variable,
                    const std::string &value) {
    // d.offered needs no test: events_due() returns an empty list for a device that is not
    // offered.
    for (std::size_t i : services) d.offered->notify(i, variable, value);
}

void Daemon::forget(const DeviceKey &key) {
    auto it = devices_.find(key);
    if (it == devices_.end()) return;
    // Cancelled before the erase, as the fetch was started for this device and its result is no
    // longer wanted.
    if (it->second->fetch) it->second->fetch->cancel();
    withdraw(*it->second, "removed");
    devices_.erase(it);
}

void Daemon::vanished(const std::string &app_path) {
    socket_.forget(app_path);
    // Keys are copied first, since forget() erases from devices_ and would break a running loop
    // over it.
    std::vector<DeviceKey> gone;
    for (const auto &[key, d] : devices_)
        if (key.app_path == app_path) gone.push_back(key);
    for (const DeviceKey &key : gone) {
        HostDevice &d = *devices_.at(key);
        // Withdrawn here so that the byebye event gives this reason; forget() then finds nothing
        // offered and does not print its own "removed".
        d.offered ? withdraw(d, "the application is gone") : void();
        emit("vanished", &d, Value::object(), "the application's socket " + app_path + " is gone");
        forget(key);
    }
}

void Daemon::check_applications() {
    // Collected before any check, as vanished() changes devices_. Neighbours with the same path
    // are taken once.
    std::vector<std::string> paths;
    for (const auto &[key, d] : devices_)
        if (paths.empty() || paths.back() != key.app_path) paths.push_back(key.app_path);
    for (const std::string &p : paths)
        if (!mirqtools::datagram_socket_alive(p)) vanished(p);
}

// Settles the actions of all devices first, then withdraws the devices, and clears the map only
// after the loop over it. A second call finds both maps empty, so the destructor may follow an
// explicit shutdown.
void Daemon::shutdown() {
    while (!actions_.empty()) finish_action(actions_.begin()->first, kActionFailed, "the daemon stops");
    for (auto &[key, d] : devices_) {
        if (d->fetch) d->fetch->cancel();
        withdraw(*d, "the daemon stops");
    }
    devices_.clear();
}

}  // namespace upnpd_host
