// The actions of control points: sent to the application as ACTION,
// answered by its ACTION_RESP, or answered here without it.
#include "daemon.h"

#include "upnp_errors.h"
#include "wire.h"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

namespace upnpd_host {

namespace wire = mirqtools::wire;
using mirqtools::daemon::Answer;
using mirqtools::daemon::ident;
using mirqtools::daemon::unmatched;
using wire::show;

namespace {

// Why a secure action's request is not authorised; "" when it carries HTTP
// Basic credentials equal to the device's.
std::string unauthorized(SoupServerMessage *msg, const HostDevice &d) {
    // A secure action is refused as long as the device has no credentials, and setting both to
    // empty counts as none. One non-empty text, user or password, is enough to go on.
    if (!d.auth_set || (d.auth_user.empty() && d.auth_password.empty())) return "the device set no credentials";
    // The header text belongs to the message, so the caller must still hold its reference to msg
    // here.
    const char *header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    if (!header) return "no credentials";
    // The scheme is compared without regard to case, and the six characters include the space, so
    // the encoded part starts at header + 6.
    if (g_ascii_strncasecmp(header, "Basic ", 6) != 0) return "credentials not of the Basic scheme";
    gsize n = 0;
    guchar *decoded = g_base64_decode(header + 6, &n);
    // Built with the decoded length, so a zero byte inside does not cut the text short. The copy
    // is made before the buffer is freed.
    const std::string given = decoded ? std::string(reinterpret_cast<char *>(decoded), n) : std::string();
    g_free(decoded);
    if (given.find(':') == std::string::npos) return "credentials not of the form user:password";
    return given == d.auth_user + ":" + d.auth_password ? "" : "wrong user name or password";
}

// Sets one result as a string, whatever type the SCPD gives it. The GValue holds its own copy of
// the text, which the unset at the end frees.
void set_out_argument(GUPnPServiceAction *action, const std::string &name, const std::string &value) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, value.c_str());
    gupnp_service_action_set_value(action, name.c_str(), &v);
    g_value_unset(&v);
}

}  // namespace

// service is an index, used for both the services of the description and the SCPDs, which
// therefore have to be in the same order.
void HostDevice::action_invoked(std::size_t service, GUPnPServiceAction *action) {
    daemon.invoke(*this, service, action);
}

// Gives no value when the device is not on offer, when a secure switch is set for the variable's
// events, or when nothing is stored under that service and name.
std::optional<std::string> HostDevice::reported_value(std::size_t service, const std::string &variable) {
    if (!offered || secure.event(variable) != 0) return std::nullopt;
    const mirqtools::Variable *v = variables.find(offered->fetched().description.services.at(service).id, variable);
    return v ? std::optional<std::string>(v->value) : std::nullopt;
}

// Takes an action through its checks in order: authorisation, arguments, an answer from stored
// variables, message size. Whichever path is taken, the action is either returned to GUPnP here or
// put into actions_ for finish_action() to return later. The device must be on offer, since
// d.offered is used without a test.
void Daemon::invoke(HostDevice &d, std::size_t service, GUPnPServiceAction *action) {
    const ServiceDescription &sd = d.offered->fetched().description.services.at(service);
    const std::string name = gupnp_service_action_get_name(action);
    // Null when the SCPD has no such action; args_ok is then false and the request ends in 402.
    const ScpdAction *a = d.offered->fetched().scpds.at(service).action(name);
    SoupServerMessage *msg = gupnp_service_action_get_message(action);
    const char *host = soup_server_message_get_remote_host(msg);
    std::string peer = host ? host : "";
    // Stays 0 when the remote address is not an IP socket address.
    guint16 port = 0;
    if (GSocketAddress *addr = soup_server_message_get_remote_address(msg); G_IS_INET_SOCKET_ADDRESS(addr))
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addr));
    // Credentials are looked at only for an action whose secure switch is not 0. This needs the
    // headers of msg, so it comes before the unref; the peer's address has been copied by then.
    const std::string refused = d.secure.action(sd.id, name) == 0 ? "" : unauthorized(msg, d);
    g_object_unref(msg);
    // The JSON members only when they are printed: this runs for every action.
    Value detail;
    if (console_.json())
        detail = Value::object().set("service", sd.id).set("action", name).set("peer", peer).set("port", port);
    std::string from = " from " + peer + ":" + std::to_string(port);
    if (!refused.empty()) {
        detail.set("reason", refused);
        emit("refused-action", &d, detail,
             ident(sd.id) + " " + ident(name) + from + " -> 606 (secure action, " + refused + ")");
        gupnp_service_action_return_error(action, kActionNotAuthorized,
                                          upnp_error_description(sd.type, kActionNotAuthorized));
        return;
    }
    std::vector<ScpdArgument> outputs;
    std::size_t inputs = 0;
    for (const ScpdArgument &arg : a ? a->arguments : std::vector<ScpdArgument>{})
        arg.in ? void(++inputs) : outputs.push_back(arg);
    // Counted first: GUPnP warns about every argument asked for that is missing.
    bool args_ok = a && gupnp_service_action_get_argument_count(action) == inputs;
    // Tried before any number is drawn or message built. When it returns false, the action is
    // untouched and goes on to the application.
    if (args_ok && inputs == 0 && d.answers_gets && answer_from_variables(d, sd.id, *a, action, from, detail)) return;
    std::vector<std::pair<std::string, std::string>> args;
    std::string shown;
    for (const ScpdArgument &arg : args_ok ? a->arguments : std::vector<ScpdArgument>{}) {
        if (!arg.in) continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        gupnp_service_action_get_value(action, arg.name.c_str(), &v);
        const char *value = g_value_get_string(&v);
        // Equal counts can still hide a wrong name: for inputs A and B, a request with A and C
        // passes the count, but B has no text here and the action is refused with 402.
        args_ok = args_ok && value;
        args.emplace_back(arg.name, value ? value : "");
        // The console line shows at most a shortened value, while args keeps the whole text for
        // the application.
        shown += " " + ident(arg.name) + "=" + show(value ? value : "", 60);
        g_value_unset(&v);
    }
    if (!args_ok) {
        emit("refused-action", &d, detail,
             ident(sd.id) + " " + ident(name) + from + " -> 402 (the arguments do not match the SCPD)");
        gupnp_service_action_return_error(action, kInvalidArgs, upnp_error_description(sd.type, kInvalidArgs));
        return;
    }
    // A number is used up even if the message then proves too long; the gap does no harm, as
    // answers are matched by lookup.
    const std::uint32_t reqno = next_reqno();
    const std::string text =
        mirqtools::daemon::action_message(d.key.wire_id, reqno, {peer, std::to_string(port), sd.udn, sd.id}, name, args);
    // The length is known only once the message is built, and is tested before the action is
    // recorded, so a refused one leaves nothing waiting.
    if (text.size() > wire::kMaxText) {
        emit("refused-action", &d, detail,
             ident(sd.id) + " " + ident(name) + from + " -> 605 (the ACTION message of " +
                 std::to_string(text.size()) + " characters does not fit into one datagram, at most " +
                 std::to_string(wire::kMaxText) + ")");
        gupnp_service_action_return_error(action, kStringArgumentTooLong,
                                          upnp_error_description(sd.type, kStringArgumentTooLong));
        return;
    }
    // detail is an object only when JSON lines are printed.
    if (detail.is_object()) detail.set("reqno", reqno);
    emit("action", &d, detail, "#" + std::to_string(reqno) + " " + ident(sd.id) + " " + ident(name) + shown + from);
    // Recorded before the deadline starts and the message leaves: the deadline check looks the
    // number up in actions_, and if send() finds the application gone, the action has to be there
    // to be failed. The texts are copied, since the device may not live until the answer.
    actions_[reqno] = {d.key, action, sd.type, sd.id, name, std::move(outputs)};
    deadlines_.start(reqno);
    // The device may be forgotten inside send(); nothing of it is used after.
    send(d.key.app_path, text);
}

bool Daemon::answer_from_variables(HostDevice &d, const std::string &service_id, const ScpdAction &a,
                                   GUPnPServiceAction *action, const std::string &from, Value detail) {
    // All values are gathered before the first is set, so a false return leaves no partial results
    // in the action. An in-argument or an out-argument without a stored variable ends the attempt.
    // As no argument is skipped, values[i] belongs to a.arguments[i].
    std::vector<const mirqtools::Variable *> values;
    for (const ScpdArgument &arg : a.arguments) {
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

// Ends the action as a failure. An answer that arrives afterwards finds no entry in actions_ and
// is dropped.
void Daemon::action_expired(std::uint32_t reqno) {
    finish_action(reqno, kActionFailed, "no answer from the application in time");
}

void Daemon::answered(const Answer &a, const std::string &sender) {
    // The answer to a device-down has no action waiting for it, so it is printed and nothing else
    // changes.
    if (a.device_down) {
        Value detail = Value::object();
        detail.set("code", a.code ? Value(*a.code) : Value());
        console_.event("down-answer", wire::app_name_of(sender).value_or(sender), "", detail,
                       "the application's answer to a device-down: " + show(a.raw_code, 20));
        return;
    }
    auto it = a.action ? actions_.find(a.reqno) : actions_.end();
    // The number alone is not enough: the answer must also come from the socket the ACTION went to
    // and name the same device. Otherwise it is dropped and the action keeps waiting for its own
    // answer or its deadline.
    if (it == actions_.end() || it->second.key.app_path != sender || it->second.key.wire_id != a.wire_id) {
        drop(sender, unmatched(a));
        return;
    }
    // An answer whose code cannot be read still ends the action, as a failure, instead of leaving
    // the control point to wait for the deadline.
    finish_action(a.reqno, a.code ? *a.code : kActionFailed, a.code ? "" : "the answer's code is not a number");
}

// The one place where a waiting action is returned to GUPnP, for an answer, a deadline or a device
// that goes away.
void Daemon::finish_action(std::uint32_t reqno, std::uint32_t code, const char *why) {
    auto it = actions_.find(reqno);
    if (it == actions_.end()) return;
    // The entry is taken out before anything else happens, so a second call for the same number
    // returns above and the action is not returned twice. The deadlines are told after the erase,
    // when actions_ no longer contains the number.
    PendingAction p = std::move(it->second);
    actions_.erase(it);
    deadlines_.answered();
    auto dev = devices_.find(p.key);
    HostDevice *d = dev == devices_.end() ? nullptr : dev->second.get();
    // A code of 0 counts as success only while the device exists, because the results are read
    // from its variables. With the device gone it becomes kActionFailed, and the summary then
    // shows both the application's code and the one sent.
    std::uint32_t answer = code == 0 && d ? 0 : upnp_code(code == 0 ? kActionFailed : code);
    std::string summary = "#" + std::to_string(reqno) + " " + ident(p.name) + " -> " + std::to_string(code);
    if (answer != code) summary += ", answered " + std::to_string(answer);
    if (why && *why) summary += " (" + std::string(why) + ")";
    Value detail;
    if (console_.json()) detail = Value::object().set("reqno", reqno).set("code", code).set("upnp", answer);
    if (answer == 0) {
        for (const ScpdArgument &out : p.outputs) {
            // The results come from the variables stored at this moment, not from the answer
            // message, so the application has to set them before it answers. One that is not
            // stored is returned as an empty text.
            const mirqtools::Variable *v = d->variables.find(p.service_id, out.related);
            set_out_argument(p.action, out.name, v ? v->value : "");
            summary += " " + ident(out.name) + "=" + show(v ? v->value : "", 40);
        }
        gupnp_service_action_return_success(p.action);
    } else {
        gupnp_service_action_return_error(p.action, answer, upnp_error_description(p.service_type, answer));
    }
    // Without the device its id is recovered from the wire form in the key, and the application is
    // left empty.
    console_.event("action-result", d ? d->app : "", d ? d->id : wire::unescape(p.key.wire_id), detail, summary);
}

// The numbers are collected first, because finish_action() erases from actions_ and would
// invalidate the iterator of a loop over it.
void Daemon::fail_actions(const DeviceKey &key, const char *why) {
    std::vector<std::uint32_t> waiting;
    for (const auto &[reqno, p] : actions_)
        if (p.key == key) waiting.push_back(reqno);
    for (std::uint32_t reqno : waiting) finish_action(reqno, kActionFailed, why);
}

}  // namespace upnpd_host
