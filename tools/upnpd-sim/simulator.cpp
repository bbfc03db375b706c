/*
 * Holds the protocol state and leaves the sockets to its caller: messages to send are handed back
 * as text with a destination. Datagrams enter at receive(); the request handlers change a device
 * and report through emit(), which numbers events, keeps the latest and feeds the sink. An
 * outgoing request takes three steps: a prepare_ method builds it, the caller sends it, then
 * commit() records it as pending or unreachable() logs the failure. A pending request ends in
 * answered() or expire(), and either way leaves one completion for take_completions(). The caller
 * must run expire() itself, by the time next_deadline() gives.
 */
#include "simulator.h"

#include "clock_text.h"
#include "command_channel.h"
#include "daemon_reports.h"
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace upnpd_sim {

namespace wire = mirqtools::wire;
namespace errors = mirqtools::errors;
using namespace mirqtools::daemon;
using wire::show;

namespace {

// Requests that ran out of time are remembered up to this number, so that an answer to one is
// reported as late and not as unmatched.
constexpr std::size_t kMaxExpired = 64;

}  // namespace

Simulator::Simulator(Settings settings) : settings_(std::move(settings)) {}

// The measure that max_device_bytes limits. Device::bytes holds its last result and set_variable
// calculates from that, so a method that changes one of these texts must set it again.
std::size_t Simulator::text_bytes(const Device &d) {
    std::size_t n = d.reg_text.size() + d.reg_extra.size() + d.auth_user.size();
    for (const std::string &s : d.reg_list) n += s.size();
    n += d.variables.bytes() + d.secure.bytes();
    for (const std::string &s : d.infos) n += s.size();
    return n;
}

Event &Simulator::emit(std::string kind, const DeviceKey &key, std::string app, std::string device, Value detail,
                       std::string summary) {
    Event e;
    e.seq = next_event_++;
    e.key = key;
    e.when = WallClock::now();
    e.kind = std::move(kind);
    e.app = std::move(app);
    e.device = std::move(device);
    // A message without details, such as a device-down, may leave this null; to_json walks its
    // members, so it becomes an empty object.
    e.detail = detail.is_object() ? std::move(detail) : Value::object();
    e.summary = std::move(summary);
    events_.push_back(std::move(e));
    while (events_.size() > std::max<std::size_t>(settings_.limits.max_events, 1)) events_.pop_front();
    // The trimming above keeps at least one event even with a limit of 0, so back() is still the
    // event just added.
    if (sink_) sink_(events_.back());
    return events_.back();
}

void Simulator::drop(std::string_view sender, std::string_view reason, Value detail) {
    detail.set("reason", reason);
    emit("dropped", {}, sender.empty() ? "(unnamed)" : app_of(sender), "", std::move(detail), std::string(reason));
}

std::optional<Outgoing> Simulator::receive(std::string_view bytes, std::size_t length, std::string_view sender) {
    const std::string from(sender);
    auto reply = handle_datagram(*this, bytes, length, from);
    if (!reply) return std::nullopt;
    return Outgoing{from, std::move(*reply)};
}

void Simulator::note(std::string_view kind, const DeviceKey &key, const std::string &app, const std::string &device,
                     Value detail, const std::string &summary) {
    emit(std::string(kind), key, app, device, std::move(detail), summary);
}

Device *Simulator::requested_device(const Request &r) {
    auto it = devices_.find(r.key);
    return it == devices_.end() ? nullptr : &it->second;
}

Outcome Simulator::register_device(const Request &r, const Registration &reg, DeviceStrings &strings) {
    auto it = devices_.find(r.key);
    const bool again = it != devices_.end();
    // The limits on the number of devices concern new ones only, so a full table still accepts a
    // device that registers again.
    if (!again)
        if (Outcome room =
                room_for_device(devices_, r.key, {settings_.limits.max_devices, settings_.limits.max_all_devices});
            room.code != kCodeOk)
            return room;
    Device fresh;
    // A new device is built outside the map and goes in only after the size check, so a refusal
    // leaves nothing to remove. An existing one is changed in place, with `before` to restore it.
    Device &d = again ? it->second : fresh;
    Device before = d;
    d.key = r.key;
    d.app = r.app;
    d.id = r.id;
    d.reg_number = reg.number;
    d.reg_text = reg.text;
    d.reg_extra = reg.extra;
    d.reg_list = reg.list;
    d.registrations++;
    d.bytes = text_bytes(d);
    if (d.bytes > settings_.limits.max_device_bytes) {
        if (again) d = before;
        return refusal(kCodeLimit, "registration texts too long");
    }
    if (!again) devices_.emplace(r.key, std::move(fresh));
    // `d` must not be used from here on: for a new device it refers to `fresh`, which has just
    // been moved from.
    strings = {settings_.listen, settings_.user, settings_.password};
    report_registration(r, reg, again);
    return accepted();
}

void Simulator::report_registration(const Request &r, const Registration &reg, bool again) {
    Value detail = Value::object();
    Value list_json = Value::array();
    std::string list_text;
    for (const std::string &e : reg.list) {
        list_json.push(e);
        list_text += (list_text.empty() ? "" : ", ") + show(e, 60);
    }
    detail.set("seq", r.seq)
        .set("reg_number", reg.number)
        .set("reg_text", reg.text)
        .set("reg_extra", reg.extra)
        .set("list", std::move(list_json))
        .set("again", again);
    std::string summary =
        "number " + std::to_string(reg.number) + ", text " + show(reg.text, 100) + ", extra " + show(reg.extra, 60);
    if (!reg.list.empty()) summary += ", list [" + list_text + "]";
    // A ':' inside a text cannot be told from a separator, so such a registration is not refused;
    // the event says how its fields were taken.
    if (reg.ambiguous) {
        detail.set("note", "more fields than expected: a ':' in the registration text or extra");
        summary += " (':' in the registration texts: extra and list taken from the last two fields)";
    }
    if (again) summary += " (registered again; variables kept)";
    emit("register", r.key, r.app, r.id, std::move(detail), summary);
}

Outcome Simulator::remove_device(const Request &r) {
    if (!requested_device(r)) return unknown_device(r);
    // Requests still pending for the device stay: they carry their own copies of key, application
    // and id, so their answer or timeout can still be reported.
    devices_.erase(r.key);
    report(r, remove_report(r));
    return accepted();
}

Outcome Simulator::set_variable(const Request &r, const VariableRef &v) {
    Device *d = requested_device(r);
    if (!d) return unknown_device(r);
    const mirqtools::Variable *var = d->variables.exact(v.service, v.name);
    // Only a new name needs a free place; a variable already set can change its value when the
    // table is full.
    if (!var && d->variables.size() >= settings_.limits.max_variables)
        return refusal(kCodeLimit, "too many variables (at most " + std::to_string(settings_.limits.max_variables) +
                                       " per device)");
    // The size after the change is worked out before anything is stored: a device of 500 bytes,
    // 300 of them variables that would grow to 350, is tested as 500 - 300 + 350 = 550.
    if (d->bytes - d->variables.bytes() + d->variables.bytes_after(v.service, v.name, v.value) >
        settings_.limits.max_device_bytes)
        return refusal(kCodeLimit, "too much text stored for this device (at most " +
                                       std::to_string(settings_.limits.max_device_bytes) + " bytes)");
    // The report is built before set(), while `var` still shows the old value (or is null for a
    // new variable).
    Report done = setvar_report(r, v, var);
    d->variables.set(v.service, v.name, v.value);
    d->bytes = text_bytes(*d);
    report(r, std::move(done));
    return accepted();
}

Outcome Simulator::get_variable(const Request &r, VariableRef &v) {
    const Device *d = requested_device(r);
    if (!d) return unknown_device(r);
    if (Outcome read = read_variable(r, d->variables, v); read.code != kCodeOk) return read;
    report(r, getvar_report(r, v));
    return accepted();
}

Outcome Simulator::set_info(const Request &r, const Info &info) {
    Device *d = requested_device(r);
    if (!d) return unknown_device(r);
    // The new size is known only after the info is applied, so the whole device is copied first
    // and put back if it turns out too large.
    Device before = *d;
    if (Outcome applied = apply_info(*d, info); applied.code != kCodeOk) return applied;
    d->bytes = text_bytes(*d);
    if (d->bytes > settings_.limits.max_device_bytes) {
        *d = before;
        return refusal(kCodeLimit, "too much text stored for this device");
    }
    report(r, info_report(r, info));
    return accepted();
}

Outcome Simulator::apply_info(Device &d, const Info &info) const {
    switch (info.kind) {
    case Info::Kind::SecureAction:
    case Info::Kind::SecureEvent: return set_secure_switch(d.secure, info, settings_.limits.max_secure);
    case Info::Kind::Auth:
        d.auth_set = true;
        d.auth_user = info.user;
        // Only whether a password was given is kept, not the password itself.
        d.auth_password = !info.password.empty();
        break;
    case Info::Kind::Text:
        d.infos.push_back(masked_info(info.text));
        // Counts the texts dropped from the front below as well, so it can exceed the number held.
        d.infos_total++;
        while (d.infos.size() > std::max<std::size_t>(settings_.limits.max_infos, 1)) d.infos.pop_front();
        break;
    }
    return accepted();
}

void Simulator::report(const Request &r, Report done) {
    emit(std::move(done.kind), r.key, r.app, r.id, std::move(done.detail), done.summary);
}

void Simulator::answered(const Answer &a, const std::string &sender) {
    const std::optional<std::uint32_t> &code = a.code;
    const std::string app = app_of(sender);
    // The shared end of a matched request. The event is emitted before the erase because `p` is
    // invalid afterwards. An answer without a numeric code ends the request too, with well_formed
    // false, so the client need not sit out its timeout.
    auto complete = [&](std::vector<Pending>::iterator p, const char *kind, std::string summary) {
        Completion c;
        c.waiter = p->waiter;
        c.answered = true;
        c.well_formed = code.has_value();
        c.code = code.value_or(0);
        c.first_event = p->first_event;
        c.device = p->key;
        Value detail = Value::object();
        detail.set("reqno", p->reqno).set("code", code ? Value(*code) : Value());
        if (!code) {
            detail.set("raw_code", a.raw_code);
            summary += " -> not a code: " + show(a.raw_code, 30);
        } else {
            summary += " -> " + std::to_string(*code);
        }
        emit(kind, p->key, p->app, p->id, std::move(detail), summary);
        pending_.erase(p);
        completions_.push_back(c);
    };

    // The answer to a device-down names no device: it is the application's
    // oldest device-down still waiting.
    if (a.device_down) {
        // commit() appends to pending_, so the first match is the oldest.
        auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &x) {
            return x.kind == PendingKind::Down && x.key.app_path == sender;
        });
        if (p != pending_.end()) {
            complete(p, "down-answer", "the application's answer to the device-down");
        } else {
            Value detail = Value::object();
            detail.set("code", code ? Value(*code) : Value()).set("note", "no device-down of ours waits for it");
            emit("down-answer", {}, app, "", std::move(detail),
                 "device-down answer " + (code ? std::to_string(*code) : show(a.raw_code, 30)) +
                     " (no device-down of ours waits for it)");
        }
        return;
    }
    PendingKind want = a.action ? PendingKind::Action : PendingKind::Info;
    // All four must match, so an application cannot complete a request that went to another socket
    // or device, even with the right number. Credentials are committed as kind Info, so their
    // answers are looked up as Info too.
    auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &x) {
        return x.kind == want && x.reqno == a.reqno && x.key.app_path == sender && x.key.wire_id == a.wire_id;
    });
    if (p != pending_.end()) {
        complete(p, a.action ? "action-result" : "info-result", "#" + std::to_string(p->reqno));
        return;
    }
    // Checked after the pending requests, so only an answer that fits none of them can be called
    // late.
    bool late = std::any_of(expired_.begin(), expired_.end(),
                            [&](const auto &e) { return e.first == sender && e.second == a.reqno; });
    Value detail = Value::object();
    detail.set("answer", a.keyword()).set("reqno", a.raw_reqno).set("code", code ? Value(*code) : Value());
    if (late) {
        emit("late-answer", {}, app, wire::unescape(a.wire_id), std::move(detail),
             std::string(a.keyword()) + " #" + ident(a.raw_reqno) + " -> " + (code ? std::to_string(*code) : "?") +
                 " came after the wait ran out");
    } else {
        drop(sender, unmatched(a), std::move(detail));
    }
}

std::uint32_t Simulator::next_reqno() {
    // 0 stays for the library's answer to a device-down.
    if (++reqno_ == 0) ++reqno_;
    return reqno_;
}

const Device *Simulator::device(const DeviceKey &key) const {
    auto it = devices_.find(key);
    return it == devices_.end() ? nullptr : &it->second;
}

// An empty `app` matches every application, so more than one device may come back. The pointers
// hold only until their device is erased.
std::vector<const Device *> Simulator::find(std::string_view id, std::string_view app) const {
    std::vector<const Device *> out;
    for (const auto &[key, d] : devices_)
        if (d.id == id && (app.empty() || d.app == app)) out.push_back(&d);
    return out;
}

namespace {

// A filled-in `error` is what tells the caller not to send.
Simulator::Prepared failed(const char *error, std::string message) {
    Simulator::Prepared p;
    p.error = error;
    p.message = std::move(message);
    return p;
}

}  // namespace

// Records no event and no pending entry and leaves the device unchanged. Only the request number
// is used up, even if the message then proves too long or cannot be sent, so gaps in the numbers
// are normal.
Simulator::Prepared Simulator::prepare_action(const DeviceKey &key, std::string_view action,
                                              const std::vector<std::pair<std::string, std::string>> &args) {
    const Device *d = device(key);
    if (!d) return failed(errors::kUnknownDevice, "no such device");
    if (action.empty()) return failed(errors::kBadRequest, "the action name is empty");
    // One limit for all applications and kinds together, as the pending requests share one list.
    if (pending_.size() >= settings_.limits.max_pending)
        return failed(errors::kBusy, "too many messages wait for an answer");
    Prepared p;
    p.reqno = next_reqno();
    std::string text = action_message(key.wire_id, p.reqno, {}, action, args);
    Value args_json = Value::array();
    std::string summary = "#" + std::to_string(p.reqno) + " " + ident(action);
    for (const auto &[name, value] : args) {
        Value a = Value::object();
        a.set("name", name).set("value", value);
        args_json.push(std::move(a));
        summary += " " + ident(name) + "=" + show(value, 60);
    }
    // Measured on the finished message, not on the arguments alone, because the whole of it must
    // fit.
    if (text.size() > wire::kMaxText)
        return failed(errors::kTooLong, "the action message has " + std::to_string(text.size()) +
                                            " characters; at most " + std::to_string(wire::kMaxText) +
                                            " fit into one datagram");
    p.out = {key.app_path, std::move(text)};
    p.event_kind = "action";
    p.event_detail.set("reqno", p.reqno).set("action", action).set("args", std::move(args_json));
    p.event_summary = summary;
    return p;
}

Simulator::Prepared Simulator::prepare_info(const DeviceKey &key, std::string_view info) {
    if (!device(key)) return failed(errors::kUnknownDevice, "no such device");
    if (pending_.size() >= settings_.limits.max_pending)
        return failed(errors::kBusy, "too many messages wait for an answer");
    Prepared p;
    p.reqno = next_reqno();
    std::string text = info_message(key.wire_id, p.reqno, info);
    if (text.size() > wire::kMaxText)
        return failed(errors::kTooLong, "the info message has " + std::to_string(text.size()) +
                                            " characters; at most " + std::to_string(wire::kMaxText) +
                                            " fit into one datagram");
    p.out = {key.app_path, std::move(text)};
    p.event_kind = "info-sent";
    // The message above carries the text as given; only the copy for the event is masked.
    std::string shown = masked_info(info);
    p.event_detail.set("reqno", p.reqno).set("text", shown);
    p.event_summary = "#" + std::to_string(p.reqno) + " " + show(shown, 160);
    return p;
}

Simulator::Prepared Simulator::prepare_auth(const DeviceKey &key, std::string_view user, std::string_view password) {
    if (!device(key)) return failed(errors::kUnknownDevice, "no such device");
    if (pending_.size() >= settings_.limits.max_pending)
        return failed(errors::kBusy, "too many messages wait for an answer");
    Prepared p;
    p.reqno = next_reqno();
    std::string text = auth_message(key.wire_id, p.reqno, user, password);
    if (text.size() > wire::kMaxText) return failed(errors::kTooLong, "the credentials do not fit into one datagram");
    p.out = {key.app_path, std::move(text)};
    p.event_kind = "auth-sent";
    // The event holds the mask, or an empty string when there is no password, so it tells whether
    // one was sent without showing it.
    p.event_detail.set("reqno", p.reqno).set("user", user).set("password", password.empty() ? "" : kMask);
    p.event_summary = "#" + std::to_string(p.reqno) + " user " + show(user, 60) + ", password " +
                      (password.empty() ? "(none)" : kMask);
    return p;
}

// Takes no request number: the answer to a device-down names none, and answered() finds the
// request by its sender.
Simulator::Prepared Simulator::prepare_down(const DeviceKey &key) {
    if (!device(key)) return failed(errors::kUnknownDevice, "no such device");
    if (pending_.size() >= settings_.limits.max_pending)
        return failed(errors::kBusy, "too many messages wait for an answer");
    Prepared p;
    p.out = {key.app_path, down_message(key.wire_id)};
    p.event_kind = "down";
    p.event_summary = "taken down";
    return p;
}

void Simulator::commit(const Prepared &p, PendingKind kind, const DeviceKey &key, std::uint64_t waiter,
                       SteadyClock::time_point deadline) {
    const Device *d = device(key);
    // The names come from the device, or from the key if it is no longer registered.
    std::string app = d ? d->app : app_of(key.app_path);
    std::string id = d ? d->id : wire::unescape(key.wire_id);
    // Taken before emit(), so it is the number of the message's own event, and the events given to
    // the client begin with that one.
    std::uint64_t first = next_event_;
    emit(p.event_kind, key, app, id, p.event_detail, p.event_summary);
    // The device goes as soon as the message is out, not when it is answered. `key` must not refer
    // to the erased device's own member, since the next line reads it again.
    if (kind == PendingKind::Down) devices_.erase(key);
    pending_.push_back({kind, key, app, id, p.reqno, waiter, first, deadline});
}

void Simulator::unreachable(const DeviceKey &key, std::string_view what, std::string_view reason) {
    const Device *d = device(key);
    Value detail = Value::object();
    detail.set("message", what).set("reason", reason);
    emit("unreachable", key, d ? d->app : app_of(key.app_path), d ? d->id : wire::unescape(key.wire_id),
         std::move(detail),
         std::string(what) + " not delivered to " + key.app_path + ": " + std::string(reason) + " (device kept)");
}

void Simulator::expire(SteadyClock::time_point now) {
    for (auto p = pending_.begin(); p != pending_.end();) {
        // A deadline equal to `now` has run out, so a caller that wakes exactly on time need not
        // come back.
        if (p->deadline > now) {
            ++p;
            continue;
        }
        Completion c;
        c.waiter = p->waiter;
        c.answered = false;
        c.first_event = p->first_event;
        c.device = p->key;
        completions_.push_back(c);
        const char *what = p->kind == PendingKind::Action ? "action"
                           : p->kind == PendingKind::Info ? "info"
                                                          : "device-down";
        Value detail = Value::object();
        detail.set("reqno", p->reqno).set("message", what);
        emit("timeout", p->key, p->app, p->id, std::move(detail),
             std::string("no answer to the ") + what +
                 (p->kind == PendingKind::Down ? std::string() : " #" + std::to_string(p->reqno)) + " in time");
        // Device-downs are not remembered, for they have no number by which a late answer could be
        // recognised.
        if (p->kind != PendingKind::Down) {
            expired_.emplace_back(p->key.app_path, p->reqno);
            while (expired_.size() > kMaxExpired) expired_.pop_front();
        }
        // erase gives the next element, so the iterator is advanced by hand only for requests that
        // stay.
        p = pending_.erase(p);
    }
}

std::optional<SteadyClock::time_point> Simulator::next_deadline() const {
    std::optional<SteadyClock::time_point> next;
    // Requests lie in sending order but each has its own wait, so the first need not be the
    // earliest: one sent at 0 s with 60 s to wait ends after one sent at 1 s with 5 s.
    for (const Pending &p : pending_)
        if (!next || p.deadline < *next) next = p.deadline;
    return next;
}

std::vector<Completion> Simulator::take_completions() {
    std::vector<Completion> out;
    // The swap empties the list, so each completion is handed out once.
    out.swap(completions_);
    return out;
}

void Simulator::drop_waiter(std::uint64_t waiter) {
    // The request itself stays pending, so its answer is still matched and logged; only the
    // client's number is cleared.
    for (Pending &p : pending_)
        if (p.waiter == waiter) p.waiter = 0;
}

Value Simulator::to_json(const Device &d) {
    Value v = Value::object();
    Value reg = Value::object();
    Value list = Value::array();
    for (const std::string &e : d.reg_list) list.push(e);
    reg.set("number", d.reg_number)
        .set("text", d.reg_text)
        .set("extra", d.reg_extra)
        .set("list", std::move(list))
        .set("times", d.registrations);
    Value vars = Value::array();
    for (const mirqtools::Variable &var : d.variables.all()) {
        Value x = Value::object();
        x.set("service", var.service).set("name", var.name).set("value", var.value).set("changes", var.changes);
        vars.push(std::move(x));
    }
    Value secure = Value::object();
    Value actions = Value::array(), events = Value::array();
    for (const mirqtools::SecureAction &a : d.secure.actions()) {
        Value x = Value::object();
        x.set("service", a.service).set("action", a.action).set("secure", a.secure);
        actions.push(std::move(x));
    }
    for (const mirqtools::SecureEvent &e : d.secure.events()) {
        Value x = Value::object();
        x.set("variable", e.variable).set("secure", e.secure);
        events.push(std::move(x));
    }
    secure.set("actions", std::move(actions)).set("events", std::move(events));
    // Stays null until credentials have been set, which tells a device without any from one with
    // an empty user.
    Value auth;
    if (d.auth_set) {
        auth = Value::object();
        auth.set("user", d.auth_user).set("password", d.auth_password ? kMask : "");
    }
    Value infos = Value::array();
    for (const std::string &i : d.infos) infos.push(i);
    v.set("id", d.id)
        .set("app", d.app)
        .set("socket", d.key.app_path)
        .set("registration", std::move(reg))
        .set("variables", std::move(vars))
        .set("secure", std::move(secure))
        .set("auth", std::move(auth))
        .set("infos", std::move(infos))
        .set("infos_total", d.infos_total);
    return v;
}

Value Simulator::to_json(const Event &e) {
    Value v = Value::object();
    v.set("seq", e.seq)
        .set("time", mirqtools::clock_text(e.when, true))
        .set("kind", e.kind)
        .set("app", e.app)
        .set("device", e.device);
    for (const auto &[k, x] : e.detail.members()) v.set(k, x);
    v.set("summary", e.summary);
    return v;
}

std::string Simulator::line(const Event &e) {
    std::string kind = e.kind;
    // 13 is the length of "action-result", so "action" gets seven spaces and the columns line up;
    // a longer kind is not cut.
    if (kind.size() < 13) kind.resize(13, ' ');
    return mirqtools::clock_text(e.when, false) + " " + kind + " " + ident(e.app) + " " +
           (e.device.empty() ? std::string("-") : ident(e.device)) + "  " + e.summary;
}

}  // namespace upnpd_sim
