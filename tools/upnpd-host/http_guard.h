// Two rules of the daemon's HTTP server (http_rules.h): a Host header that
// names the daemon's own address and port (400 without one, with user
// information or unreadable, 412 for another host: a page that a DNS name
// rebound to this address cannot read a description), and a path on offer
// now (404 to a control request, 412 to a subscription, where GUPnP would
// answer 501).
#pragma once

#include "http_rules.h"

#include <string_view>

typedef struct _GUPnPContext GUPnPContext;
typedef struct _SoupServerMessage SoupServerMessage;

namespace upnpd_host {

class ServedPaths;

// 0 when `host` (a Host header's value, null when absent) names `ip`:`port`,
// else the HTTP status to answer.
unsigned host_header_status(const char *host, std::string_view ip, unsigned port);

Verdict host_verdict(SoupServerMessage *msg, GUPnPContext *context);
Verdict path_verdict(SoupServerMessage *msg, const ServedPaths &paths);

}  // namespace upnpd_host
