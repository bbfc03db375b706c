#include "simulator.h"

#include "clock_text.h"
#include "command_channel.h"
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace upnpd_sim {

namespace wire = mirqtools::wire;
namespace errors = mirqtools::errors;
using wire::show;

namespace {

constexpr const char *kMask = "********";
constexpr std::size_t kMaxExpired = 64;

struct RequestKind {
    const char *keyword;
    const char *reply;
};

constexpr RequestKind kRequests[] = {
    {"ADDDEV", "ADDDEV_RESP"}, {"REMOVEDEV", "REMOVEDEV_RESP"}, {"SETVAR", "SETVAR_RESP"},
    {"GETVAR", "GETVAR_RESP"}, {"SETINFOP", "SETINFO_RESP"},
};

std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// An identifier or name for a log line: as it is when harmless, quoted otherwise.
std::string ident(std::string_view s) {
    if (s.empty()) return "\"\"";
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F || c == '"') return show(s, 60);
    return std::string(s.substr(0, 80)) + (s.size() > 80 ? "..." : "");
}

// Info texts that look like credentials are kept and shown without what follows the keyword.
std::string masked_info(std::string_view text) {
    if (wire::istarts_with(text, "SETAUTH")) return std::string(text.substr(0, 7)) + " " + kMask;
    return std::string(text);
}

std::string join_raw(const std::vector<std::string> &pieces, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ':';
        out += pieces[i];
    }
    return out;
}

}  // namespace

struct Simulator::Request {
    std::string keyword;  // upper case
    std::string reply;
    std::string sender, app;
    std::vector<std::string> raw;    // field 1 at [0], as received
    std::vector<std::string> plain;  // the same, one level of escapes removed
    std::uint32_t seq = 0;
    DeviceKey key;
    std::string id;
    std::string reason;  // why it was refused

    std::size_t fields() const { return raw.size(); }
};

const Variable *Device::variable(std::string_view service, std::string_view name) const {
    for (const Variable &v : variables)
        if (v.service == service && v.name == name) return &v;
    return nullptr;
}

Simulator::Simulator(Settings settings) : settings_(std::move(settings)) {}

std::string Simulator::app_of(std::string_view path) {
    auto name = wire::app_name_of(path);
    return name ? *name : std::string(path);
}

std::size_t Simulator::text_bytes(const Device &d) {
    std::size_t n = d.reg_text.size() + d.reg_extra.size() + d.auth_user.size();
    for (const std::string &s : d.reg_list) n += s.size();
    for (const Variable &v : d.variables) n += v.service.size() + v.name.size() + v.value.size();
    for (const SecureAction &a : d.secure_actions) n += a.service.size() + a.action.size();
    for (const SecureEvent &e : d.secure_events) n += e.variable.size();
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
    e.detail = detail.is_object() ? std::move(detail) : Value::object();
    e.summary = std::move(summary);
    events_.push_back(std::move(e));
    while (events_.size() > std::max<std::size_t>(settings_.limits.max_events, 1)) events_.pop_front();
    if (sink_) sink_(events_.back());
    return events_.back();
}

void Simulator::drop(std::string_view sender, std::string_view reason, Value detail) {
    detail.set("reason", reason);
    emit("dropped", {}, sender.empty() ? "(unnamed)" : app_of(sender), "", std::move(detail), std::string(reason));
}

void Simulator::refuse_note(const Request &r, std::uint32_t code, std::string_view reason) {
    Value detail = Value::object();
    detail.set("request", r.keyword)
        .set("seq", r.raw.size() > 1 ? r.raw[1] : "")
        .set("code", code)
        .set("reason", reason);
    emit("refused", r.key, r.app, r.id, std::move(detail),
         r.keyword + " #" + (r.raw.size() > 1 ? ident(r.raw[1]) : "?") + " -> " + std::to_string(code) + " (" +
             std::string(reason) + ")");
}

std::optional<Outgoing> Simulator::receive(std::string_view bytes, std::size_t length, std::string_view sender) {
    if (sender.empty()) {
        drop(sender, "the sender's socket has no name, so no answer can reach it");
        return std::nullopt;
    }
    if (sender.front() == '@') {
        drop(sender, "abstract sender address; answers go only to socket files");
        return std::nullopt;
    }
    if (length == 0 || bytes.empty()) {
        drop(sender, "empty datagram");
        return std::nullopt;
    }
    if (length == 1 || bytes.size() == 1) {
        drop(sender, "a datagram of one byte carries no text");
        return std::nullopt;
    }

    std::string problem;
    std::string_view body = bytes.substr(1);
    std::size_t nul = body.find('\0');
    if (static_cast<unsigned char>(bytes[0]) != wire::kMarker) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "bad framing: first byte 0x%02x, not the marker 0x80",
                      static_cast<unsigned char>(bytes[0]));
        problem = buf;
    } else if (length > wire::kMaxDatagram) {
        problem = "over-long: a datagram of " + std::to_string(length) + " bytes, at most " +
                  std::to_string(wire::kMaxDatagram) + " fit";
    } else if (nul == std::string_view::npos) {
        problem = "bad framing: the text does not end with a NUL byte";
    } else if (nul + 1 != body.size()) {
        problem = "bad framing: a NUL byte inside the text";
    }
    std::string_view text = body.substr(0, nul);

    Request r;
    r.sender = std::string(sender);
    r.app = app_of(sender);
    r.raw = wire::split_raw(text);
    std::string head = r.raw.front();
    r.raw.erase(r.raw.begin());
    r.keyword = upper(head);

    if (r.keyword == "ACTION_RESP" || r.keyword == "SETINFO_RESP") {
        if (!problem.empty()) {
            drop(sender, r.keyword + " dropped: " + problem);
            return std::nullopt;
        }
        handle_answer(r.keyword == "ACTION_RESP", r.raw, sender);
        return std::nullopt;
    }
    for (const RequestKind &k : kRequests)
        if (r.keyword == k.keyword) r.reply = k.reply;
    if (r.reply.empty()) {
        drop(sender, "unknown keyword " + show(head, 40) + (problem.empty() ? "" : "; " + problem));
        return std::nullopt;
    }
    if (r.fields() < 2) {
        drop(sender, r.keyword + " without fields 1 and 2 (identifier, sequence number): nothing to answer with");
        return std::nullopt;
    }
    r.plain.reserve(r.raw.size());
    for (const std::string &f : r.raw) r.plain.push_back(wire::unescape(f));
    r.id = r.plain[0];
    r.key = {r.sender, r.raw[0]};

    if (!problem.empty()) r.reason = problem;
    return Outgoing{r.sender, answer_request(r)};
}

std::string Simulator::answer_request(Request &r) {
    std::uint32_t code = kCodeMalformed;
    std::string tail;
    bool checked = r.reason.empty();
    if (checked) {
        if (auto seq = wire::parse_u32(r.raw[1])) {
            r.seq = *seq;
            if (r.id.empty())
                r.reason = "empty device identifier";
            else if (r.raw[0].size() > wire::kMaxIdentifier)
                r.reason = "identifier longer than " + std::to_string(wire::kMaxIdentifier) + " characters";
        } else {
            r.reason = "sequence number " + show(r.raw[1], 30) + " is not an unsigned 32-bit decimal";
        }
    }
    if (r.reason.empty()) {
        if (r.keyword == "ADDDEV")
            code = handle_adddev(r, tail);
        else if (r.keyword == "REMOVEDEV")
            code = handle_removedev(r);
        else if (r.keyword == "SETVAR")
            code = handle_setvar(r);
        else if (r.keyword == "GETVAR")
            code = handle_getvar(r, tail);
        else
            code = handle_setinfo(r);
    }
    if (code != kCodeOk) {
        // The layout of a refusal is that of the reply, with empty values:
        // a GETVAR refusal that named the variable would overwrite the
        // application's buffer with an empty value.
        if (r.keyword == "ADDDEV") tail = "::::::";
        if (r.keyword == "GETVAR") tail = ":::";
        refuse_note(r, code, r.reason.empty() ? "refused" : r.reason);
    }
    return r.reply + ":" + r.raw[0] + ":" + r.raw[1] + ":" + std::to_string(code) + tail;
}

std::uint32_t Simulator::handle_adddev(Request &r, std::string &strings) {
    if (r.fields() < 4) {
        r.reason = "ADDDEV needs fields 1 to 4: identifier, sequence number, registration number, registration text";
        return kCodeMalformed;
    }
    auto number = wire::parse_u32(r.raw[2]);
    if (!number) {
        r.reason = "registration number " + show(r.raw[2], 30) + " is not an unsigned 32-bit decimal";
        return kCodeMalformed;
    }
    // The registration text and extra travel unescaped, so a ':' in them
    // adds fields. The list (always last when present) is escaped, and the
    // extra is taken as the field before it.
    std::size_t n = r.fields();
    bool ambiguous = n > 6;
    std::string text, extra, list_field;
    if (n <= 6) {
        text = r.raw[3];
        extra = n > 4 ? r.raw[4] : "";
        list_field = n > 5 ? r.raw[5] : "";
    } else {
        text = join_raw(r.raw, 3, n - 2);
        extra = r.raw[n - 2];
        list_field = r.raw[n - 1];
    }
    std::vector<std::string> list;
    if (!list_field.empty()) list = wire::split_plain(wire::unescape(list_field), '#');

    auto it = devices_.find(r.key);
    bool again = it != devices_.end();
    if (!again) {
        const Limits &limits = settings_.limits;
        auto own = std::count_if(devices_.begin(), devices_.end(),
                                 [&](const auto &entry) { return entry.first.app_path == r.key.app_path; });
        if (static_cast<std::size_t>(own) >= limits.max_devices) {
            r.reason = "too many devices of this application (at most " + std::to_string(limits.max_devices) + ")";
            return kCodeLimit;
        }
        if (devices_.size() >= limits.max_all_devices) {
            r.reason = "too many devices (at most " + std::to_string(limits.max_all_devices) + " in all)";
            return kCodeLimit;
        }
    }
    Device fresh;
    Device &d = again ? it->second : fresh;
    Device before = d;
    d.key = r.key;
    d.app = r.app;
    d.id = r.id;
    d.reg_number = *number;
    d.reg_text = text;
    d.reg_extra = extra;
    d.reg_list = list;
    d.registrations++;
    d.bytes = text_bytes(d);
    if (d.bytes > settings_.limits.max_device_bytes) {
        if (again) d = before;
        r.reason = "registration texts too long";
        return kCodeLimit;
    }
    if (!again) devices_.emplace(r.key, std::move(fresh));

    const Settings &s = settings_;
    strings = ":" + wire::quote(s.listen) + ":" + wire::quote(s.user) + ":" + wire::quote(s.password);
    strings += ":::";

    Value detail = Value::object();
    Value list_json = Value::array();
    std::string list_text;
    for (const std::string &e : list) {
        list_json.push(e);
        list_text += (list_text.empty() ? "" : ", ") + show(e, 60);
    }
    detail.set("seq", r.seq)
        .set("reg_number", *number)
        .set("reg_text", text)
        .set("reg_extra", extra)
        .set("list", std::move(list_json))
        .set("again", again);
    std::string summary =
        "number " + std::to_string(*number) + ", text " + show(text, 100) + ", extra " + show(extra, 60);
    if (!list.empty()) summary += ", list [" + list_text + "]";
    if (ambiguous) {
        detail.set("note", "more fields than expected: a ':' in the registration text or extra");
        summary += " (':' in the registration texts: extra and list taken from the last two fields)";
    }
    if (again) summary += " (registered again; variables kept)";
    emit("register", r.key, r.app, r.id, std::move(detail), summary);
    return kCodeOk;
}

Device *Simulator::requested_device(Request &r) {
    auto it = devices_.find(r.key);
    if (it != devices_.end()) return &it->second;
    r.reason = "no device " + ident(r.id) + " of this application";
    return nullptr;
}

std::uint32_t Simulator::handle_removedev(Request &r) {
    if (!requested_device(r)) return kCodeUnknownDevice;
    devices_.erase(r.key);
    Value detail = Value::object();
    detail.set("seq", r.seq);
    emit("remove", r.key, r.app, r.id, std::move(detail), "removed by the application");
    return kCodeOk;
}

std::uint32_t Simulator::handle_setvar(Request &r) {
    if (r.fields() < 5) {
        r.reason = "SETVAR needs fields 1 to 5: identifier, sequence number, service, variable, value";
        return kCodeMalformed;
    }
    const std::string &service = r.plain[2], &name = r.plain[3], &value = r.plain[4];
    if (name.empty()) {
        r.reason = "empty variable name";
        return kCodeMalformed;
    }
    Device *found = requested_device(r);
    if (!found) return kCodeUnknownDevice;
    Device &d = *found;
    auto var = std::find_if(d.variables.begin(), d.variables.end(),
                            [&](const Variable &v) { return v.service == service && v.name == name; });
    std::size_t grow = value.size();
    if (var == d.variables.end()) {
        if (d.variables.size() >= settings_.limits.max_variables) {
            r.reason = "too many variables (at most " + std::to_string(settings_.limits.max_variables) + " per device)";
            return kCodeLimit;
        }
        grow += service.size() + name.size();
    } else {
        grow -= std::min(grow, var->value.size());
    }
    if (d.bytes + grow > settings_.limits.max_device_bytes) {
        r.reason = "too much text stored for this device (at most " +
                   std::to_string(settings_.limits.max_device_bytes) + " bytes)";
        return kCodeLimit;
    }
    Value detail = Value::object();
    detail.set("seq", r.seq).set("service", service).set("variable", name).set("value", value);
    std::string summary =
        (service.empty() ? std::string() : ident(service) + " ") + ident(name) + " = " + show(value, 120);
    if (var == d.variables.end()) {
        d.variables.push_back({service, name, value, 1});
    } else {
        detail.set("previous", var->value);
        summary += " (was " + show(var->value, 40) + ")";
        var->value = value;
        var->changes++;
    }
    d.bytes = text_bytes(d);
    emit("setvar", r.key, r.app, r.id, std::move(detail), summary);
    return kCodeOk;
}

std::uint32_t Simulator::handle_getvar(Request &r, std::string &tail) {
    if (r.fields() < 4) {
        r.reason = "GETVAR needs fields 1 to 4: identifier, sequence number, service, variable";
        return kCodeMalformed;
    }
    const std::string &service = r.plain[2], &name = r.plain[3];
    const Device *d = requested_device(r);
    if (!d) return kCodeUnknownDevice;
    const Variable *v = d->variable(service, name);
    if (!v) {
        r.reason = "no variable " + (service.empty() ? std::string() : ident(service) + " ") + ident(name);
        return kCodeUnknownVariable;
    }
    std::string values = ":" + wire::quote(service) + ":" + wire::quote(name) + ":" + wire::quote(v->value);
    std::size_t total = r.reply.size() + 1 + r.raw[0].size() + 1 + r.raw[1].size() + 2 + values.size();
    if (total > wire::kMaxText) {
        r.reason = "the value does not fit into one answer";
        return kCodeLimit;
    }
    tail = values;
    Value detail = Value::object();
    detail.set("seq", r.seq).set("service", service).set("variable", name).set("value", v->value);
    emit("getvar", r.key, r.app, r.id, std::move(detail),
         (service.empty() ? std::string() : ident(service) + " ") + ident(name) + " -> " + show(v->value, 80));
    return kCodeOk;
}

std::uint32_t Simulator::handle_setinfo(Request &r) {
    if (r.fields() < 3) {
        r.reason = "SETINFOP needs fields 1 to 3: identifier, sequence number, info text";
        return kCodeMalformed;
    }
    Device *found = requested_device(r);
    if (!found) return kCodeUnknownDevice;
    Device &d = *found;
    Device before = d;
    const std::string &head = r.plain[2];
    Value detail = Value::object();
    detail.set("seq", r.seq);
    std::string kind, summary;
    if (wire::iequals(head, "SETSECACT")) {
        auto secure = r.fields() >= 6 ? wire::parse_i32(r.plain[5]) : std::nullopt;
        if (!secure || r.plain[4].empty()) {
            r.reason = "SETSECACT needs a service, a non-empty action and a signed decimal switch";
            return kCodeMalformed;
        }
        const std::string &service = r.plain[3], &action = r.plain[4];
        auto a = std::find_if(d.secure_actions.begin(), d.secure_actions.end(),
                              [&](const SecureAction &x) { return x.service == service && x.action == action; });
        if (a != d.secure_actions.end()) {
            a->secure = *secure;
        } else if (d.secure_actions.size() + d.secure_events.size() >= settings_.limits.max_secure) {
            r.reason = "too many secure switches";
            return kCodeLimit;
        } else {
            d.secure_actions.push_back({service, action, *secure});
        }
        kind = "secure-action";
        detail.set("service", service).set("action", action).set("secure", *secure);
        summary = (service.empty() ? std::string() : ident(service) + " ") + ident(action) + " secure " +
                  std::to_string(*secure);
    } else if (wire::iequals(head, "SETSECEVENTVAR")) {
        auto secure = r.fields() >= 5 ? wire::parse_i32(r.plain[4]) : std::nullopt;
        if (!secure) {
            r.reason = "SETSECEVENTVAR needs a variable and a signed decimal switch";
            return kCodeMalformed;
        }
        const std::string &variable = r.plain[3];
        auto e = std::find_if(d.secure_events.begin(), d.secure_events.end(),
                              [&](const SecureEvent &x) { return x.variable == variable; });
        if (e != d.secure_events.end()) {
            e->secure = *secure;
        } else if (d.secure_actions.size() + d.secure_events.size() >= settings_.limits.max_secure) {
            r.reason = "too many secure switches";
            return kCodeLimit;
        } else {
            d.secure_events.push_back({variable, *secure});
        }
        kind = "secure-event";
        detail.set("variable", variable).set("secure", *secure);
        summary = ident(variable) + " secure " + std::to_string(*secure);
    } else if (wire::iequals(head, "SETAUTH")) {
        if (r.fields() < 5) {
            r.reason = "SETAUTH needs a user name and a password field";
            return kCodeMalformed;
        }
        d.auth_set = true;
        d.auth_user = r.plain[3];
        d.auth_password = !r.plain[4].empty();
        kind = "auth";
        detail.set("user", d.auth_user).set("password", d.auth_password ? kMask : "");
        summary = "user " + show(d.auth_user, 60) + ", password " + (d.auth_password ? kMask : "(none)");
    } else {
        std::string text = masked_info(head);
        d.infos.push_back(text);
        d.infos_total++;
        while (d.infos.size() > std::max<std::size_t>(settings_.limits.max_infos, 1)) d.infos.pop_front();
        kind = "info";
        detail.set("text", text);
        summary = show(text, 160);
    }
    d.bytes = text_bytes(d);
    if (d.bytes > settings_.limits.max_device_bytes) {
        d = before;
        r.reason = "too much text stored for this device";
        return kCodeLimit;
    }
    emit(kind, r.key, r.app, r.id, std::move(detail), summary);
    return kCodeOk;
}

void Simulator::handle_answer(bool action, const std::vector<std::string> &raw, std::string_view sender) {
    const std::string keyword = action ? "ACTION_RESP" : "SETINFO_RESP";
    if (raw.size() < 2) {
        drop(sender, keyword + " without fields 1 and 2");
        return;
    }
    std::optional<std::uint32_t> code = raw.size() >= 3 ? wire::parse_u32(raw[2]) : std::nullopt;
    const std::string app = app_of(sender);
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
            detail.set("raw_code", raw.size() >= 3 ? raw[2] : "");
            summary += " -> not a code: " + show(raw.size() >= 3 ? raw[2] : "", 30);
        } else {
            summary += " -> " + std::to_string(*code);
        }
        emit(kind, p->key, p->app, p->id, std::move(detail), summary);
        pending_.erase(p);
        completions_.push_back(c);
    };

    // The answer to a device-down names no device: it is the application's
    // oldest device-down still waiting.
    if (action && raw[0] == "0" && raw[1] == "0") {
        auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &x) {
            return x.kind == PendingKind::Down && x.key.app_path == sender;
        });
        if (p != pending_.end()) {
            complete(p, "down-answer", "the application's answer to the device-down");
        } else {
            Value detail = Value::object();
            detail.set("code", code ? Value(*code) : Value()).set("note", "no device-down of ours waits for it");
            emit("down-answer", {}, app, "", std::move(detail),
                 "device-down answer " + (code ? std::to_string(*code) : show(raw.size() >= 3 ? raw[2] : "", 30)) +
                     " (no device-down of ours waits for it)");
        }
        return;
    }
    auto reqno = wire::parse_u32(raw[1]);
    PendingKind want = action ? PendingKind::Action : PendingKind::Info;
    auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &x) {
        return x.kind == want && reqno && x.reqno == *reqno && x.key.app_path == sender && x.key.wire_id == raw[0];
    });
    if (p != pending_.end()) {
        complete(p, action ? "action-result" : "info-result", "#" + std::to_string(p->reqno));
        return;
    }
    bool late = reqno && std::any_of(expired_.begin(), expired_.end(),
                                     [&](const auto &e) { return e.first == sender && e.second == *reqno; });
    Value detail = Value::object();
    detail.set("answer", keyword).set("reqno", raw[1]).set("code", code ? Value(*code) : Value());
    if (late) {
        emit("late-answer", {}, app, wire::unescape(raw[0]), std::move(detail),
             keyword + " #" + ident(raw[1]) + " -> " + (code ? std::to_string(*code) : "?") +
                 " came after the wait ran out");
    } else {
        drop(sender, keyword + " #" + ident(raw[1]) + " answers no message of ours", std::move(detail));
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

std::vector<const Device *> Simulator::find(std::string_view id, std::string_view app) const {
    std::vector<const Device *> out;
    for (const auto &[key, d] : devices_)
        if (d.id == id && (app.empty() || d.app == app)) out.push_back(&d);
    return out;
}

namespace {

Simulator::Prepared failed(const char *error, std::string message) {
    Simulator::Prepared p;
    p.error = error;
    p.message = std::move(message);
    return p;
}

}  // namespace

Simulator::Prepared Simulator::prepare_action(const DeviceKey &key, std::string_view action,
                                              const std::vector<std::pair<std::string, std::string>> &args) {
    const Device *d = device(key);
    if (!d) return failed(errors::kUnknownDevice, "no such device");
    if (action.empty()) return failed(errors::kBadRequest, "the action name is empty");
    if (pending_.size() >= settings_.limits.max_pending)
        return failed(errors::kBusy, "too many messages wait for an answer");
    Prepared p;
    p.reqno = next_reqno();
    std::string text = "ACTION:" + key.wire_id + ":" + std::to_string(p.reqno);
    text += ":::::" + wire::quote(action);
    Value args_json = Value::array();
    std::string summary = "#" + std::to_string(p.reqno) + " " + ident(action);
    for (const auto &[name, value] : args) {
        text += ":" + wire::quote(name) + ":" + wire::quote(value);
        Value a = Value::object();
        a.set("name", name).set("value", value);
        args_json.push(std::move(a));
        summary += " " + ident(name) + "=" + show(value, 60);
    }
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
    std::string text = "SETINFOP:" + key.wire_id + ":" + std::to_string(p.reqno) + ":" + wire::quote(info);
    if (text.size() > wire::kMaxText)
        return failed(errors::kTooLong, "the info message has " + std::to_string(text.size()) +
                                            " characters; at most " + std::to_string(wire::kMaxText) +
                                            " fit into one datagram");
    p.out = {key.app_path, std::move(text)};
    p.event_kind = "info-sent";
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
    std::string text = "SETINFOP:" + key.wire_id + ":" + std::to_string(p.reqno) + ":SETAUTH:" + wire::quote(user) +
                       ":" + wire::quote(password);
    if (text.size() > wire::kMaxText) return failed(errors::kTooLong, "the credentials do not fit into one datagram");
    p.out = {key.app_path, std::move(text)};
    p.event_kind = "auth-sent";
    p.event_detail.set("reqno", p.reqno).set("user", user).set("password", password.empty() ? "" : kMask);
    p.event_summary = "#" + std::to_string(p.reqno) + " user " + show(user, 60) + ", password " +
                      (password.empty() ? "(none)" : kMask);
    return p;
}

Simulator::Prepared Simulator::prepare_down(const DeviceKey &key) {
    if (!device(key)) return failed(errors::kUnknownDevice, "no such device");
    if (pending_.size() >= settings_.limits.max_pending)
        return failed(errors::kBusy, "too many messages wait for an answer");
    Prepared p;
    p.out = {key.app_path, "DEVDOWN:" + key.wire_id};
    p.event_kind = "down";
    p.event_summary = "taken down";
    return p;
}

void Simulator::commit(const Prepared &p, PendingKind kind, const DeviceKey &key, std::uint64_t waiter,
                       SteadyClock::time_point deadline) {
    const Device *d = device(key);
    std::string app = d ? d->app : app_of(key.app_path);
    std::string id = d ? d->id : wire::unescape(key.wire_id);
    std::uint64_t first = next_event_;
    emit(p.event_kind, key, app, id, p.event_detail, p.event_summary);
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
        if (p->kind != PendingKind::Down) {
            expired_.emplace_back(p->key.app_path, p->reqno);
            while (expired_.size() > kMaxExpired) expired_.pop_front();
        }
        p = pending_.erase(p);
    }
}

std::optional<SteadyClock::time_point> Simulator::next_deadline() const {
    std::optional<SteadyClock::time_point> next;
    for (const Pending &p : pending_)
        if (!next || p.deadline < *next) next = p.deadline;
    return next;
}

std::vector<Completion> Simulator::take_completions() {
    std::vector<Completion> out;
    out.swap(completions_);
    return out;
}

void Simulator::drop_waiter(std::uint64_t waiter) {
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
    for (const Variable &var : d.variables) {
        Value x = Value::object();
        x.set("service", var.service).set("name", var.name).set("value", var.value).set("changes", var.changes);
        vars.push(std::move(x));
    }
    Value secure = Value::object();
    Value actions = Value::array(), events = Value::array();
    for (const SecureAction &a : d.secure_actions) {
        Value x = Value::object();
        x.set("service", a.service).set("action", a.action).set("secure", a.secure);
        actions.push(std::move(x));
    }
    for (const SecureEvent &e : d.secure_events) {
        Value x = Value::object();
        x.set("variable", e.variable).set("secure", e.secure);
        events.push(std::move(x));
    }
    secure.set("actions", std::move(actions)).set("events", std::move(events));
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
    if (kind.size() < 13) kind.resize(13, ' ');
    return mirqtools::clock_text(e.when, false) + " " + kind + " " + ident(e.app) + " " +
           (e.device.empty() ? std::string("-") : ident(e.device)) + "  " + e.summary;
}

}  // namespace upnpd_sim
