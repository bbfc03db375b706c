#include "daemon.h"

#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sys/random.h>

namespace upnpd_host {

namespace wire = mirqtools::wire;
using wire::show;

namespace {

constexpr std::size_t kMaxDevices = 64;
constexpr std::size_t kMaxVariables = 256;  // per device
constexpr std::size_t kMaxDeviceBytes = 256 * 1024;
constexpr std::size_t kMaxSecure = 128;  // switches per device
constexpr const char *kMask = "********";
constexpr const char *kDescription = "description=";
// What the application's web server is told to listen on: a free loopback port.
constexpr const char *kListen = "127.0.0.1:0";
// The web servers' default user name; the password is random per daemon run,
// so that a protected URL needs the application's own credentials.
constexpr const char *kWebUser = "admin";
// The description and every SCPD must be in before the library stops
// waiting for the reply (3 s).
constexpr unsigned kFetchMs = 2500;

struct RequestKind {
    const char *keyword, *reply;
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

std::string random_password() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::string app_of(const std::string &path) {
    auto name = wire::app_name_of(path);
    return name ? *name : path;
}

std::string framing_problem(const HostSocket::Datagram &d, std::string_view &text) {
    std::string_view body = std::string_view(d.bytes).substr(1);
    std::size_t nul = body.find('\0');
    text = body.substr(0, nul);
    if (static_cast<unsigned char>(d.bytes[0]) != wire::kMarker) return "bad framing: no marker byte";
    if (d.length > wire::kMaxDatagram) return "over-long datagram of " + std::to_string(d.length) + " bytes";
    if (nul == std::string_view::npos) return "bad framing: the text does not end with a NUL byte";
    if (nul + 1 != body.size()) return "bad framing: a NUL byte inside the text";
    return "";
}

}  // namespace

struct Daemon::Request {
    std::string keyword, reply, sender, app, id, reason;
    std::vector<std::string> raw, plain;  // field 1 at [0]
    std::uint32_t seq = 0;
    DeviceKey key;
    bool deferred = false;  // answered later (description=)
    std::size_t fields() const { return raw.size(); }
};

Daemon::Daemon(HostSocket &socket, Console &console, Network &network, SoupSession *session)
    : socket_(socket), console_(console), network_(network), session_(session), web_password_(random_password()) {}

Daemon::~Daemon() { shutdown(); }

void Daemon::emit(std::string_view kind, const HostDevice *d, Value detail, const std::string &summary) {
    console_.event(kind, d ? d->app : "", d ? d->id : "", std::move(detail), summary);
}

void Daemon::drop(const std::string &sender, const std::string &reason) {
    Value detail = Value::object();
    detail.set("reason", reason);
    console_.event("dropped", sender.empty() ? "(unnamed)" : app_of(sender), "", std::move(detail), reason);
}

void Daemon::refuse_note(const Request &r, std::uint32_t code, const std::string &reason) {
    Value detail = Value::object();
    std::string seq = r.raw.size() > 1 ? r.raw[1] : "";
    detail.set("request", r.keyword).set("seq", seq).set("code", code).set("reason", reason);
    console_.event("refused", r.app, r.id, std::move(detail),
                   r.keyword + " #" + ident(seq) + " -> " + std::to_string(code) + " (" + reason + ")");
}

void Daemon::send(const std::string &to, const std::string &text) {
    if (socket_.send(to, text) == SendResult::Gone) vanished(to);
}

std::uint32_t Daemon::next_reqno() {
    if (++reqno_ == 0) ++reqno_;  // 0 stays for the answer to a device-down
    return reqno_;
}

void Daemon::receive(const HostSocket::Datagram &d) {
    if (d.sender.empty() || d.sender.front() == '@') {
        drop(d.sender, "the sender's socket has no file name, so no answer can reach it");
        return;
    }
    if (d.bytes.size() < 2) {
        drop(d.sender, "a datagram without text");
        return;
    }
    std::string_view text;
    std::string problem = framing_problem(d, text);
    Request r;
    r.sender = d.sender;
    r.app = app_of(d.sender);
    r.raw = wire::split_raw(text);
    std::string head = r.raw.front();
    r.raw.erase(r.raw.begin());
    r.keyword = upper(head);
    if (r.keyword == "ACTION_RESP" || r.keyword == "SETINFO_RESP") {
        if (!problem.empty())
            drop(d.sender, r.keyword + " dropped: " + problem);
        else if (r.keyword == "ACTION_RESP")
            answered(r.raw, d.sender);
        else
            drop(d.sender, "SETINFO_RESP answers no message of ours");
        return;
    }
    for (const RequestKind &k : kRequests)
        if (r.keyword == k.keyword) r.reply = k.reply;
    if (r.reply.empty()) {
        drop(d.sender, "unknown keyword " + show(head, 40));
        return;
    }
    if (r.fields() < 2) {
        drop(d.sender, r.keyword + " without identifier and sequence number: nothing to answer with");
        return;
    }
    for (const std::string &f : r.raw) r.plain.push_back(wire::unescape(f));
    r.id = r.plain[0];
    r.key = {r.sender, r.raw[0]};
    r.reason = problem;
    std::string reply = answer_request(r);
    if (!r.deferred) send(r.sender, reply);
}

std::string Daemon::answer_request(Request &r) {
    std::uint32_t code = kCodeMalformed;
    std::string tail;
    if (r.reason.empty()) {
        auto seq = wire::parse_u32(r.raw[1]);
        if (!seq)
            r.reason = "sequence number " + show(r.raw[1], 30) + " is not an unsigned 32-bit decimal";
        else if (r.id.empty())
            r.reason = "empty device identifier";
        else if (r.raw[0].size() > wire::kMaxIdentifier)
            r.reason = "identifier too long";
        r.seq = seq.value_or(0);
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
    if (code != kCodeOk && !r.deferred) {
        // A refusal keeps the reply's layout with empty values, so that no
        // caller's buffer is overwritten with an empty value.
        if (r.keyword == "ADDDEV") tail = "::::::";
        if (r.keyword == "GETVAR") tail = ":::";
        refuse_note(r, code, r.reason.empty() ? "refused" : r.reason);
    }
    return r.reply + ":" + r.raw[0] + ":" + r.raw[1] + ":" + std::to_string(code) + tail;
}

HostDevice *Daemon::requested(Request &r) {
    auto it = devices_.find(r.key);
    if (it != devices_.end()) return it->second.get();
    r.reason = "no device " + ident(r.id) + " of this application";
    return nullptr;
}

std::uint32_t Daemon::handle_adddev(Request &r, std::string &tail) {
    if (r.fields() < 4 || !wire::parse_u32(r.raw[2])) {
        r.reason = "ADDDEV needs a registration number and a registration text";
        return kCodeMalformed;
    }
    // The registration text travels unescaped; a ':' in it adds fields,
    // and the extra and the list are the last two.
    std::string type = r.raw[3];
    for (std::size_t i = 4; r.fields() > 6 && i < r.fields() - 2; ++i) type += ":" + r.raw[i];
    auto it = devices_.find(r.key);
    bool again = it != devices_.end();
    if (!again && devices_.size() >= kMaxDevices) {
        r.reason = "too many devices (at most " + std::to_string(kMaxDevices) + ")";
        return kCodeLimit;
    }
    if (type.size() > 1024) {
        r.reason = "registration text too long";
        return kCodeLimit;
    }
    if (!again) it = devices_.emplace(r.key, std::make_unique<HostDevice>(*this, r.key)).first;
    HostDevice &d = *it->second;
    d.app = r.app;
    d.id = r.id;
    d.type = type;
    tail = ":" + wire::quote(kListen) + ":" + wire::quote(kWebUser) + ":" + wire::quote(web_password_) + ":::";
    Value detail = Value::object();
    detail.set("seq", r.seq).set("reg_text", type).set("again", again);
    emit("register", &d, std::move(detail),
         "type " + show(type, 100) + (again ? " (registered again; variables kept)" : "") +
             "; offered once the application sends description=URL");
    return kCodeOk;
}

std::uint32_t Daemon::handle_removedev(Request &r) {
    HostDevice *d = requested(r);
    if (!d) return kCodeUnknownDevice;
    Value detail = Value::object();
    detail.set("seq", r.seq);
    emit("remove", d, std::move(detail), "removed by the application");
    forget(r.key);
    return kCodeOk;
}

std::uint32_t Daemon::handle_setvar(Request &r) {
    if (r.fields() < 5 || r.plain[3].empty()) {
        r.reason = "SETVAR needs a service, a non-empty variable and a value";
        return kCodeMalformed;
    }
    HostDevice *d = requested(r);
    if (!d) return kCodeUnknownDevice;
    const std::string &service = r.plain[2], &name = r.plain[3], &value = r.plain[4];
    const std::string *before = d->variables.find(service, name);
    if (!before && d->variables.size() >= kMaxVariables) {
        r.reason = "too many variables (at most " + std::to_string(kMaxVariables) + " per device)";
        return kCodeLimit;
    }
    if (d->variables.bytes() + service.size() + name.size() + value.size() > kMaxDeviceBytes) {
        r.reason = "too much text stored for this device";
        return kCodeLimit;
    }
    std::string summary = (service.empty() ? std::string() : ident(service) + " ") + ident(name) + " = " +
                          show(value, 120) + (before ? " (was " + show(*before, 40) + ")" : "");
    Value detail = Value::object();
    detail.set("seq", r.seq).set("service", service).set("variable", name).set("value", value);
    if (before) detail.set("previous", *before);
    d->variables.set(service, name, value);
    emit("setvar", d, std::move(detail), summary);
    notify(*d, service, name, value);
    return kCodeOk;
}

std::uint32_t Daemon::handle_getvar(Request &r, std::string &tail) {
    if (r.fields() < 4) {
        r.reason = "GETVAR needs a service and a variable";
        return kCodeMalformed;
    }
    HostDevice *d = requested(r);
    if (!d) return kCodeUnknownDevice;
    const std::string &service = r.plain[2], &name = r.plain[3];
    const std::string *v = d->variables.find(service, name);
    if (!v) {
        r.reason = "no variable " + (service.empty() ? std::string() : ident(service) + " ") + ident(name);
        return kCodeUnknownVariable;
    }
    std::string values = ":" + wire::quote(service) + ":" + wire::quote(name) + ":" + wire::quote(*v);
    if (r.reply.size() + r.raw[0].size() + r.raw[1].size() + 6 + values.size() > wire::kMaxText) {
        r.reason = "the value does not fit into one answer";
        return kCodeLimit;
    }
    tail = values;
    Value detail = Value::object();
    detail.set("seq", r.seq).set("service", service).set("variable", name).set("value", *v);
    emit("getvar", d, std::move(detail),
         (service.empty() ? std::string() : ident(service) + " ") + ident(name) + " -> " + show(*v, 80));
    return kCodeOk;
}

std::uint32_t Daemon::handle_setinfo(Request &r) {
    if (r.fields() < 3) {
        r.reason = "SETINFOP needs an info text";
        return kCodeMalformed;
    }
    HostDevice *found = requested(r);
    if (!found) return kCodeUnknownDevice;
    HostDevice &d = *found;
    const std::string &head = r.plain[2];
    Value detail = Value::object();
    detail.set("seq", r.seq);
    std::size_t switches = d.secure_actions.size() + d.secure_events.size();
    if (wire::iequals(head, "SETSECACT")) {
        auto secure = r.fields() >= 6 ? wire::parse_i32(r.plain[5]) : std::nullopt;
        if (!secure || r.plain[4].empty()) {
            r.reason = "SETSECACT needs a service, a non-empty action and a signed decimal switch";
            return kCodeMalformed;
        }
        const std::string &service = r.plain[3], &action = r.plain[4];
        auto a = std::find_if(d.secure_actions.begin(), d.secure_actions.end(),
                              [&](const SecureAction &x) { return x.service == service && x.action == action; });
        if (a == d.secure_actions.end() && switches >= kMaxSecure) {
            r.reason = "too many secure switches";
            return kCodeLimit;
        }
        if (a != d.secure_actions.end())
            a->secure = *secure;
        else
            d.secure_actions.push_back({service, action, *secure});
        detail.set("service", service).set("action", action).set("secure", *secure);
        emit("secure-action", &d, std::move(detail),
             (service.empty() ? std::string() : ident(service) + " ") + ident(action) + " secure " +
                 std::to_string(*secure));
    } else if (wire::iequals(head, "SETSECEVENTVAR")) {
        auto secure = r.fields() >= 5 ? wire::parse_i32(r.plain[4]) : std::nullopt;
        if (!secure) {
            r.reason = "SETSECEVENTVAR needs a variable and a signed decimal switch";
            return kCodeMalformed;
        }
        if (!d.secure_events.count(r.plain[3]) && switches >= kMaxSecure) {
            r.reason = "too many secure switches";
            return kCodeLimit;
        }
        d.secure_events[r.plain[3]] = *secure;
        detail.set("variable", r.plain[3]).set("secure", *secure);
        emit("secure-event", &d, std::move(detail), ident(r.plain[3]) + " secure " + std::to_string(*secure));
    } else if (wire::iequals(head, "SETAUTH")) {
        if (r.fields() < 5 || r.plain[3].size() + r.plain[4].size() > 1024) {
            r.reason = "SETAUTH needs a user name and a password field";
            return kCodeMalformed;
        }
        d.auth_set = true;
        d.auth_user = r.plain[3];
        d.auth_password = r.plain[4];
        detail.set("user", d.auth_user).set("password", d.auth_password.empty() ? "" : kMask);
        emit("auth", &d, std::move(detail),
             "user " + show(d.auth_user, 60) + ", password " + (d.auth_password.empty() ? "(none)" : kMask));
    } else if (head.rfind(kDescription, 0) == 0) {
        return handle_description(r, d, head.substr(std::string_view(kDescription).size()));
    } else {
        // A plain info text that merely starts like credentials is masked all the same.
        std::string shown = wire::istarts_with(head, "SETAUTH") ? head.substr(0, 7) + " " + kMask : head;
        detail.set("text", shown);
        emit("info", &d, std::move(detail), show(shown, 160));
    }
    return kCodeOk;
}

std::uint32_t Daemon::handle_description(Request &r, HostDevice &d, const std::string &url) {
    if (d.fetch) d.fetch->cancel();
    unsigned prefix = ++prefix_;
    std::string reply = r.reply + ":" + r.raw[0] + ":" + r.raw[1] + ":";
    DeviceKey key = d.key;
    d.fetch = DescriptionFetch::start(session_, url, kFetchMs,
                                      [this, key, prefix, reply](std::optional<FetchedDevice> f, const std::string &e) {
                                          auto it = devices_.find(key);
                                          if (it != devices_.end()) offer(*it->second, prefix, std::move(f), e, reply);
                                      });
    Value detail = Value::object();
    detail.set("seq", r.seq).set("url", url);
    emit("description", &d, std::move(detail), "fetching " + show(url, 160));
    if (!d.fetch) {
        r.reason = "not a usable URL: " + show(url, 100);
        return kCodeNotOffered;
    }
    r.deferred = true;
    return kCodeOk;
}

}  // namespace upnpd_host
