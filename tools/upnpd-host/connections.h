// The connections of the daemon's HTTP server. libsoup 3.2 never closes a
// kept-alive connection that its client closes while it waits for the next
// request: it stays in CLOSE-WAIT, with its descriptor and memory, for the
// daemon's life. So between requests the daemon watches each connection
// itself, before libsoup does: the end of the stream there takes the
// connection from libsoup and closes it at once, whatever libsoup is
// installed; keep-alive stays as fast as it is.
//
// The listen queue takes kListenBacklog connections (GUPnP listens with
// 10, too few for a burst of control points), and one client address holds
// at most kConnectionsPerClient connections, so that one host cannot take
// every descriptor of the daemon (1,024 as usual). A connection beyond them
// takes the place of the client's oldest one that is not in the middle of
// a request (between requests, or its headers not in yet); when there is
// none, its request is answered 503 with Retry-After (a rule of the HTTP
// server, http_rules.h). The bound leaves room for a PC whose control
// points have a few hundred requests under way at once.
#pragma once

#include "http_rules.h"

#include <cstddef>

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace upnpd_host {

constexpr int kListenBacklog = 128;
constexpr std::size_t kConnectionsPerClient = 256;

void limit_connections(SoupServer *server);
Verdict connection_verdict(SoupServerMessage *msg);

}  // namespace upnpd_host
