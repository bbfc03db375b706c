/*
 * Turns one datagram from an application into a call on DaemonHandlers and, where one is due, the
 * text of the reply. handle_datagram() checks that an answer could be delivered, then the framing,
 * splits the text at its separators and branches on the keyword. Answers to the daemon's own
 * messages go to answered() and get no reply; requests are looked up in kRequests, whose functions
 * parse the fields and then call the handler. The Request filled on the way is shared by the
 * parsing, logging and reply steps. The builders further down write the daemon's own messages, and
 * the last functions help handlers with limits, lookups and log text.
 */
#include "daemon_protocol.h"

#include "wire.h"

#include <cctype>
#include <cstdio>

namespace mirqtools::daemon {

using wire::show;

namespace {

// The cast to unsigned char matters: std::toupper is undefined for a negative char, which bytes
// above 0x7F can be.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Joins the half-open range [from, to) and puts back the ':' that the split removed; an empty
// range gives "".
std::string join_raw(const std::vector<std::string> &pieces, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ':';
        out += pieces[i];
    }
    return out;
}

// Why the sender or the datagram's length rules out any answer; "" when neither does.
std::string undeliverable(std::string_view bytes, std::size_t length, const std::string &sender) {
    // Passing all four checks leaves at least two bytes, which framing_problem() relies on when it
    // reads bytes[0] and calls substr(1). Both sizes are tested because `length` is the real
    // length and `bytes` only what was read.
    if (sender.empty()) return "the sender's socket has no name, so no answer can reach it";
    if (sender.front() == '@') return "abstract sender address; answers go only to socket files";
    if (length == 0 || bytes.empty()) return "empty datagram";
    if (length == 1 || bytes.size() == 1) return "a datagram of one byte carries no text";
    return "";
}

// What is wrong with the framing; "" when it is sound. `text` is what lies
// between the marker and the first NUL.
std::string framing_problem(std::string_view bytes, std::size_t length, std::string_view &text) {
    std::string_view body = bytes.substr(1);
    std::size_t nul = body.find('\0');
    // Set before any check fails, so the caller can still find the keyword and the reply fields of
    // a badly framed request. Without a NUL, the text is everything after the marker.
    text = body.substr(0, nul);
    if (static_cast<unsigned char>(bytes[0]) != wire::kMarker) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "bad framing: first byte 0x%02x, not the marker 0x80",
                      static_cast<unsigned char>(bytes[0]));
        return buf;
    }
    // Comes before the NUL checks: an over-long datagram was cut when read, so a missing NUL would
    // be the wrong reason to report.
    if (length > wire::kMaxDatagram)
        return "over-long: a datagram of " + std::to_string(length) + " bytes, at most " +
               std::to_string(wire::kMaxDatagram) + " fit";
    if (nul == std::string_view::npos) return "bad framing: the text does not end with a NUL byte";
    // The first NUL must be the last byte. For the marker followed by "AB" and NUL, body has 3
    // bytes and nul is 2, so 2 + 1 matches; anything after that NUL is refused.
    if (nul + 1 != body.size()) return "bad framing: a NUL byte inside the text";
    return "";
}

// The checks of fields 1 and 2 that every request shares.
std::string header_problem(Request &r) {
    // Needs at least two fields and r.id already filled; handle_datagram() sees to both.
    auto seq = wire::parse_u32(r.raw[1]);
    if (!seq) return "sequence number " + show(r.raw[1], 30) + " is not an unsigned 32-bit decimal";
    r.seq = *seq;
    if (r.id.empty()) return "empty device identifier";
    // The limit applies to the identifier as received, with its escapes, not to the plain form
    // tested for emptiness above.
    if (r.raw[0].size() > wire::kMaxIdentifier)
        return "identifier longer than " + std::to_string(wire::kMaxIdentifier) + " characters";
    return "";
}

// --- parse: the fields of each request kind --------------------------------
// Each fills its record, or returns the refusal for a malformed request.

Outcome malformed(std::string reason) { return refusal(kCodeMalformed, std::move(reason)); }

Outcome parse_registration(const Request &r, Registration &reg) {
    if (r.fields() < 4)
        return malformed(
            "ADDDEV needs fields 1 to 4: identifier, sequence number, registration number, registration text");
    auto number = wire::parse_u32(r.raw[2]);
    if (!number) return malformed("registration number " + show(r.raw[2], 30) + " is not an unsigned 32-bit decimal");
    // The registration text and extra travel unescaped, so a ':' in them
    // adds fields. The list (always last when present) is escaped, and the
    // extra is taken as the field before it.
    reg.number = *number;
    // Counted without the keyword, so identifier, sequence number and registration number are at 0
    // to 2 and the text starts at 3.
    std::size_t n = r.fields();
    std::string list_field;
    reg.ambiguous = n > 6;
    if (n <= 6) {
        reg.text = r.raw[3];
        reg.extra = n > 4 ? r.raw[4] : "";
        list_field = n > 5 ? r.raw[5] : "";
    } else {
        // With 7 fields id, 1, 5, a, b, x, l the text is fields 3 and 4 joined to "a:b", the extra
        // is "x" and the list field "l".
        reg.text = join_raw(r.raw, 3, n - 2);
        reg.extra = r.raw[n - 2];
        list_field = r.raw[n - 1];
    }
    // The escapes come off the whole field before it is split at '#'. An empty field skips the
    // split, so reg.list stays empty.
    if (!list_field.empty()) reg.list = wire::split_plain(wire::unescape(list_field), '#');
    return accepted();
}

Outcome parse_setvar(const Request &r, VariableRef &v) {
    if (r.fields() < 5)
        return malformed("SETVAR needs fields 1 to 5: identifier, sequence number, service, variable, value");
    // Only the variable name must be non-empty; an empty service or value is accepted.
    if (r.plain[3].empty()) return malformed("empty variable name");
    v = {r.plain[2], r.plain[3], r.plain[4]};
    return accepted();
}

Outcome parse_getvar(const Request &r, VariableRef &v) {
    if (r.fields() < 4) return malformed("GETVAR needs fields 1 to 4: identifier, sequence number, service, variable");
    // The value stays empty here; the daemon's get_variable() fills it in for the reply.
    v = {r.plain[2], r.plain[3], ""};
    return accepted();
}

Outcome parse_info(const Request &r, Info &info) {
    if (r.fields() < 3) return malformed("SETINFOP needs fields 1 to 3: identifier, sequence number, info text");
    const std::string &head = r.plain[2];
    if (wire::iequals(head, "SETSECACT")) {
        auto secure = r.fields() >= 6 ? wire::parse_i32(r.plain[5]) : std::nullopt;
        // The order of the two tests matters: `secure` is set only when there are six fields, so
        // plain[4] is not read from a shorter request.
        if (!secure || r.plain[4].empty())
            return malformed("SETSECACT needs a service, a non-empty action and a signed decimal switch");
        info.kind = Info::Kind::SecureAction;
        info.service = r.plain[3];
        info.name = r.plain[4];
        info.secure = *secure;
    } else if (wire::iequals(head, "SETSECEVENTVAR")) {
        auto secure = r.fields() >= 5 ? wire::parse_i32(r.plain[4]) : std::nullopt;
        if (!secure) return malformed("SETSECEVENTVAR needs a variable and a signed decimal switch");
        info.kind = Info::Kind::SecureEvent;
        info.name = r.plain[3];
        info.secure = *secure;
    } else if (wire::iequals(head, "SETAUTH")) {
        // Only the presence of both fields is checked; either may be empty.
        if (r.fields() < 5) return malformed("SETAUTH needs a user name and a password field");
        info.kind = Info::Kind::Auth;
        info.user = r.plain[3];
        info.password = r.plain[4];
    } else {
        // Any other first word is accepted as plain text, and kind keeps its default, Text.
        info.text = head;
    }
    return accepted();
}

// An answer of the application to the daemon's ACTION or SETINFOP; the
// reason for its drop when it is unusable. A code that is no number still
// answers its message (which then fails).
std::string parse_answer(const Request &r, Answer &a) {
    // The caller passes only the two answer keywords, already in upper case, so anything but
    // ACTION_RESP means SETINFO_RESP.
    a.action = r.keyword == "ACTION_RESP";
    if (r.fields() < 3) return r.keyword + " without identifier, request number and code";
    a.wire_id = r.raw[0];
    a.raw_reqno = r.raw[1];
    a.raw_code = r.raw[2];
    a.code = wire::parse_u32(r.raw[2]);
    // Compares the fields as received, so only a literal "0" in both marks the answer to a
    // DEVDOWN.
    a.device_down = a.action && r.raw[0] == "0" && r.raw[1] == "0";
    auto reqno = wire::parse_u32(r.raw[1]);
    if (!reqno) return r.keyword + " request number " + show(r.raw[1], 30) + " is not an unsigned 32-bit decimal";
    a.reqno = *reqno;
    return "";
}

// --- apply: each request kind parsed, then handed to the daemon -------------
// `tail` gets the reply's fields after the code when the request is accepted.

std::string device_strings_tail(const DeviceStrings &s) {
    // Six colons in all, the same number as ADDDEV's refusal_tail; change the two together, or
    // accepted and refused replies differ in layout.
    return ":" + wire::quote(s.listen) + ":" + wire::quote(s.user) + ":" + wire::quote(s.password) + ":::";
}

// Three colons, matching GETVAR's refusal_tail. read_variable() also measures this string to see
// whether the answer fits.
std::string variable_tail(const VariableRef &v) {
    return ":" + wire::quote(v.service) + ":" + wire::quote(v.name) + ":" + wire::quote(v.value);
}

Outcome add_device(DaemonHandlers &h, const Request &r, std::string &tail) {
    Registration reg;
    if (Outcome bad = parse_registration(r, reg); bad.code != kCodeOk) return bad;
    DeviceStrings strings;
    Outcome done = h.register_device(r, reg, strings);
    // For a deferred registration this tail is discarded along with the outcome, so the daemon
    // must write these fields itself in its later reply.
    if (done.code == kCodeOk) tail = device_strings_tail(strings);
    return done;
}

Outcome remove_device(DaemonHandlers &h, const Request &r, std::string & /*tail*/) { return h.remove_device(r); }

Outcome set_variable(DaemonHandlers &h, const Request &r, std::string & /*tail*/) {
    VariableRef v;
    if (Outcome bad = parse_setvar(r, v); bad.code != kCodeOk) return bad;
    return h.set_variable(r, v);
}

Outcome get_variable(DaemonHandlers &h, const Request &r, std::string &tail) {
    VariableRef v;
    if (Outcome bad = parse_getvar(r, v); bad.code != kCodeOk) return bad;
    Outcome done = h.get_variable(r, v);
    if (done.code == kCodeOk) tail = variable_tail(v);
    return done;
}

Outcome set_info(DaemonHandlers &h, const Request &r, std::string & /*tail*/) {
    Info info;
    if (Outcome bad = parse_info(r, info); bad.code != kCodeOk) return bad;
    return h.set_info(r, info);
}

struct RequestKind {
    const char *keyword;
    // Stored rather than derived from the keyword, because SETINFOP is answered by SETINFO_RESP.
    const char *reply;
    const char *refusal_tail;  // the reply's fields after the code, empty
    // `tail` counts only when the outcome is kCodeOk; for a refusal handle_datagram() replaces it
    // with refusal_tail.
    Outcome (*handle)(DaemonHandlers &h, const Request &r, std::string &tail);
};

// A refusal keeps the reply's layout with empty values: a GETVAR refusal
// that named the variable would overwrite the application's buffer.
constexpr RequestKind kRequests[] = {
    {"ADDDEV", "ADDDEV_RESP", "::::::", add_device}, {"REMOVEDEV", "REMOVEDEV_RESP", "", remove_device},
    {"SETVAR", "SETVAR_RESP", "", set_variable},     {"GETVAR", "GETVAR_RESP", ":::", get_variable},
    {"SETINFOP", "SETINFO_RESP", "", set_info},
};

const RequestKind *request_kind(std::string_view keyword) {
    for (const RequestKind &k : kRequests)
        if (keyword == k.keyword) return &k;
    return nullptr;
}

// --- report: the reply and the log line of a refusal -----------------------

void note_refusal(DaemonHandlers &h, const Request &r, std::uint32_t code, const std::string &reason) {
    // Logged as received, so a sequence number that could not be parsed still shows up.
    const std::string seq = r.raw.size() > 1 ? r.raw[1] : "";
    Value detail = Value::object();
    detail.set("request", r.keyword).set("seq", seq).set("code", code).set("reason", reason);
    h.note("refused", r.key, r.app, r.id, std::move(detail),
           r.keyword + " #" + ident(seq) + " -> " + std::to_string(code) + " (" + reason + ")");
}

void note_drop(DaemonHandlers &h, const std::string &sender, const std::string &reason) {
    Value detail = Value::object();
    detail.set("reason", reason);
    h.note("dropped", {}, sender.empty() ? "(unnamed)" : app_of(sender), "", std::move(detail), reason);
}

}  // namespace

Outcome unknown_device(const Request &r) {
    return refusal(kCodeUnknownDevice, "no device " + ident(r.id) + " of this application");
}

std::string action_message(const std::string &wire_id, std::uint32_t reqno, const ActionOrigin &origin,
                           std::string_view action, const std::vector<std::pair<std::string, std::string>> &args) {
    // The identifier goes in unquoted because it is kept in its escaped wire form; quoting it
    // would escape it twice.
    std::string text = "ACTION:" + wire_id + ":" + std::to_string(reqno) + ":" + wire::quote(origin.peer) + ":" +
                       wire::quote(origin.port) + ":" + wire::quote(origin.udn) + ":" +
                       wire::quote(origin.service_id) + ":" + wire::quote(action);
    // Each argument adds two fields after the eight fixed ones, keyword included, so two arguments
    // make 12.
    for (const auto &[name, value] : args) text += ":" + wire::quote(name) + ":" + wire::quote(value);
    return text;
}

std::string info_message(const std::string &wire_id, std::uint32_t reqno, std::string_view text) {
    return "SETINFOP:" + wire_id + ":" + std::to_string(reqno) + ":" + wire::quote(text);
}

std::string auth_message(const std::string &wire_id, std::uint32_t reqno, std::string_view user,
                         std::string_view password) {
    // User and password are quoted separately so that SETAUTH and both values stay three fields;
    // info_message() would quote them as one.
    return "SETINFOP:" + wire_id + ":" + std::to_string(reqno) + ":SETAUTH:" + wire::quote(user) + ":" +
           wire::quote(password);
}

// Has no request number, so its answer cannot be matched by one; Answer::device_down marks it
// instead.
std::string down_message(const std::string &wire_id) { return "DEVDOWN:" + wire_id; }

std::string unmatched(const Answer &a) {
    return std::string(a.keyword()) + " #" + ident(a.raw_reqno) +
           (a.action ? " answers no waiting action" : " answers no waiting info message");
}

// Needs both fields in r.raw. They are echoed as received, so the application gets back exactly
// what it sent, even an unusable sequence number.
std::string reply_head(const Request &r) { return r.reply + ":" + r.raw[0] + ":" + r.raw[1] + ":"; }

Outcome read_variable(const Request &r, const VariableStore &variables, VariableRef &v) {
    const Variable *found = variables.find(v.service, v.name);
    if (!found) return refusal(kCodeUnknownVariable, "no variable " + variable_label(v.service, v.name));
    // Stored before the size check because variable_tail() measures v. If the check refuses, the
    // value does not reach the reply.
    v.value = found->value;
    // The 1 stands for the single digit of code 0 between head and tail.
    if (reply_head(r).size() + 1 + variable_tail(v).size() > wire::kMaxText)
        return refusal(kCodeLimit, "the value does not fit into one answer");
    return accepted();
}

std::optional<std::string> handle_datagram(DaemonHandlers &h, std::string_view bytes, std::size_t length,
                                           const std::string &sender) {
    if (std::string why = undeliverable(bytes, length, sender); !why.empty()) {
        note_drop(h, sender, why);
        return std::nullopt;
    }
    std::string_view text;
    std::string problem = framing_problem(bytes, length, text);

    Request r;
    r.sender = sender;
    r.app = app_of(sender);
    r.raw = wire::split_raw(text);
    // A copy, because the erase below removes the element; it keeps the sender's spelling for the
    // log.
    const std::string head = r.raw.front();
    r.raw.erase(r.raw.begin());
    r.keyword = upper(head);
    // Both outcomes end without a reply. A framing problem is tested first, so fields of a damaged
    // answer are not used.
    if (r.keyword == "ACTION_RESP" || r.keyword == "SETINFO_RESP") {
        Answer answer;
        if (!problem.empty())
            note_drop(h, sender, r.keyword + " dropped: " + problem);
        else if (std::string unusable = parse_answer(r, answer); !unusable.empty())
            note_drop(h, sender, unusable);
        else
            h.answered(answer, sender);
        return std::nullopt;
    }
    const RequestKind *kind = request_kind(r.keyword);
    if (!kind) {
        note_drop(h, sender, "unknown keyword " + show(head, 40) + (problem.empty() ? "" : "; " + problem));
        return std::nullopt;
    }
    r.reply = kind->reply;
    // Must come before anything reads raw[1]: the reply head and header_problem() need both
    // fields.
    if (r.fields() < 2) {
        note_drop(h, sender,
                  r.keyword + " without fields 1 and 2 (identifier, sequence number): nothing to answer with");
        return std::nullopt;
    }
    r.plain.reserve(r.raw.size());
    for (const std::string &f : r.raw) r.plain.push_back(wire::unescape(f));
    r.id = r.plain[0];
    // The key uses the escaped identifier while r.id is the plain one; lookups by DeviceKey must
    // use the same form.
    r.key = {r.sender, r.raw[0]};

    // Skipped after a framing problem, so r.seq is then still 0, though the reply echoes the raw
    // field.
    if (problem.empty()) problem = header_problem(r);
    std::string tail;
    // A known request with bad framing still gets a reply, with code 1; the handler runs only when
    // both checks found nothing.
    Outcome outcome = problem.empty() ? kind->handle(h, r, tail) : refusal(kCodeMalformed, problem);
    // Tested before the code, so a deferred outcome is neither logged as refused nor answered
    // here.
    if (outcome.deferred) return std::nullopt;
    if (outcome.code != kCodeOk) {
        tail = kind->refusal_tail;
        note_refusal(h, r, outcome.code, outcome.reason.empty() ? "refused" : outcome.reason);
    }
    // Bare text, without marker or closing NUL. Asking for an unset variable as GETVAR:dev:7:svc:x
    // gives "GETVAR_RESP:dev:7:3:::".
    return reply_head(r) + std::to_string(outcome.code) + tail;
}

Outcome room_for_device(std::size_t of_app, std::size_t in_all, const DeviceLimits &limits) {
    // Counts are taken before the new device is added: with per_app 2, a count of 1 passes and 2
    // is refused. Limits left at their default 0 refuse every device.
    if (of_app >= limits.per_app)
        return refusal(kCodeLimit,
                       "too many devices of this application (at most " + std::to_string(limits.per_app) + ")");
    if (in_all >= limits.all)
        return refusal(kCodeLimit, "too many devices (at most " + std::to_string(limits.all) + " in all)");
    return accepted();
}

Outcome set_secure_switch(SecureSettings &secure, const Info &info, std::size_t limit) {
    // Stays true for Auth and Text, which touch no switch and are therefore accepted.
    bool stored = true;
    if (info.kind == Info::Kind::SecureAction) stored = secure.set_action(info.service, info.name, info.secure, limit);
    if (info.kind == Info::Kind::SecureEvent) stored = secure.set_event(info.name, info.secure, limit);
    return stored ? accepted() : refusal(kCodeLimit, "too many secure switches");
}

std::string app_of(std::string_view path) {
    auto name = wire::app_name_of(path);
    return name ? *name : std::string(path);
}

std::string ident(std::string_view s) {
    if (s.empty()) return "\"\"";
    // Reading as unsigned char keeps bytes from 0x80 up, as in UTF-8 text, from counting as
    // control characters where char is signed.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F || c == '"') return show(s, 60);
    // Cut by bytes: 80 stay whole, 81 become the first 80 and "...".
    return std::string(s.substr(0, 80)) + (s.size() > 80 ? "..." : "");
}

std::string variable_label(const std::string &service, const std::string &name) {
    return (service.empty() ? std::string() : ident(service) + " ") + ident(name);
}

std::string masked_info(std::string_view text) {
    // 7 is the length of SETAUTH, so "SETAUTH:u:p" becomes "SETAUTH ********". The test is on the
    // start only, so longer words beginning that way are masked too.
    if (wire::istarts_with(text, "SETAUTH")) return std::string(text.substr(0, 7)) + " " + kMask;
    return std::string(text);
}

}  // namespace mirqtools::daemon
