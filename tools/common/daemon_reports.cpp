/*
 * Turns an accepted request into a log report: an event kind, a JSON object of details and a
 * one-line summary. Each public function starts from the file-local report(), which sets the kind
 * and the "seq" member, and then adds its own members. Nothing is kept between calls.
 */
#include "daemon_reports.h"

#include "wire.h"

namespace mirqtools::daemon {

using wire::show;

namespace {

Report report(std::string kind, const Request &r, std::string summary) {
    Report out{std::move(kind), Value::object(), std::move(summary)};
    // Set first, so "seq" leads the JSON, because objects keep insertion order.
    out.detail.set("seq", r.seq);
    return out;
}

}  // namespace

Report remove_report(const Request &r) { return report("remove", r, "removed by the application"); }

Report setvar_report(const Request &r, const VariableRef &v, const Variable *before) {
    Report out = report("setvar", r, variable_label(v.service, v.name) + " = " + show(v.value, 120));
    out.detail.set("service", v.service).set("variable", v.name).set("value", v.value);
    // Both old-value parts appear only for a variable that existed. A "setvar" without "previous"
    // therefore marks a new one, while an empty old value is still reported.
    if (before) {
        out.detail.set("previous", before->value);
        out.summary += " (was " + show(before->value, 40) + ")";
    }
    return out;
}

Report getvar_report(const Request &r, const VariableRef &v) {
    Report out = report("getvar", r, variable_label(v.service, v.name) + " -> " + show(v.value, 80));
    out.detail.set("service", v.service).set("variable", v.name).set("value", v.value);
    return out;
}

Report info_report(const Request &r, const Info &info) {
    switch (info.kind) {
    case Info::Kind::SecureAction: {
        Report out = report("secure-action", r,
                            variable_label(info.service, info.name) + " secure " + std::to_string(info.secure));
        out.detail.set("service", info.service).set("action", info.name).set("secure", info.secure);
        return out;
    }
    case Info::Kind::SecureEvent: {
        Report out = report("secure-event", r, ident(info.name) + " secure " + std::to_string(info.secure));
        out.detail.set("variable", info.name).set("secure", info.secure);
        return out;
    }
    case Info::Kind::Auth: {
        // Only the presence of a password is reported; its text goes into neither detail nor
        // summary.
        const bool password = !info.password.empty();
        Report out = report("auth", r, "user " + show(info.user, 60) + ", password " + (password ? kMask : "(none)"));
        out.detail.set("user", info.user).set("password", password ? kMask : "");
        return out;
    }
    case Info::Kind::Text: break;
    }
    // Detail and summary are both built from the masked copy, so keep info.text itself out of
    // them.
    const std::string text = masked_info(info.text);
    Report out = report("info", r, show(text, 160));
    out.detail.set("text", text);
    return out;
}

}  // namespace mirqtools::daemon
