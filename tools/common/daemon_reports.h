// The log events of accepted requests that both daemons write alike: what
// a request changed or read, as an event kind, its own JSON members and
// the summary after kind, application and device.
#pragma once

#include "daemon_protocol.h"
#include "variable_store.h"

#include <string>

namespace mirqtools::daemon {

struct Report {
    std::string kind;
    Value detail = Value::object();
    std::string summary;
};

Report remove_report(const Request &r);
// `before`: the variable as it was, null when it is new.
Report setvar_report(const Request &r, const VariableRef &v, const Variable *before);
Report getvar_report(const Request &r, const VariableRef &v);
Report info_report(const Request &r, const Info &info);

}  // namespace mirqtools::daemon
