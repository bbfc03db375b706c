// A bound on every HTTP request the daemon makes as a client. GUPnP sends
// each service's events through a session of its own, out of reach, that
// never times out: a subscriber whose callback accepts and never answers
// would hold one of its connections for as long as the TCP connection
// lives. Every session's I/O times out after kClientTimeoutS instead.
#pragma once

namespace upnpd_host {

constexpr unsigned kClientTimeoutS = 5;

// Once per process, before the first request.
void bound_client_requests();

}  // namespace upnpd_host
