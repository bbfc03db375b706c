// GUPnP 1.6 keeps the parsed document of every control request whose body
// lacks the element of the action named in SOAPACTION: a leak any client
// can repeat. Its parser also expands the entities of a DTD. Such requests
// are answered 400 before GUPnP's handler runs: a body rule of the HTTP
// server (http_rules.h).
#pragma once

#include "http_rules.h"

typedef struct _SoupServerMessage SoupServerMessage;

namespace upnpd_host {

class ServedPaths;

Verdict soap_verdict(SoupServerMessage *msg, const ServedPaths &paths);

}  // namespace upnpd_host
