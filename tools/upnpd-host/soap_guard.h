// GUPnP 1.6 keeps the parsed document of every control request whose body
// lacks the element of the action named in SOAPACTION: a leak any client
// can repeat. Its parser also expands the entities of a DTD. Such requests
// are answered 400 before GUPnP's handler runs.
#pragma once

typedef struct _GUPnPContext GUPnPContext;

namespace upnpd_host {

class ServedPaths;

void guard_soap_requests(GUPnPContext *context, const ServedPaths &paths);

}  // namespace upnpd_host
