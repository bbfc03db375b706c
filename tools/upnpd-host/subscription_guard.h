// GENA subscriptions as the daemon admits them, before GUPnP sees them. A
// SUBSCRIBE whose callbacks are none GUPnP would use is answered 412 here;
// of the others GUPnP sees only the usable callbacks (GUPnP 1.6 leaks
// memory on each refusal and on each callback it ignores). A service takes
// at most kSubscribersPerService subscriptions, at most kSubscribersPerClient
// of them from one client address (503 beyond).
//
// The bound per service stays below the connections of the session GUPnP
// delivers a service's events with (10): a subscriber whose callback never
// answers holds one until the request times out (notify_timeout.h), so
// that however many of them there are, the other subscribers' events still
// find a free connection.
#pragma once

#include <cstddef>

typedef struct _GUPnPContext GUPnPContext;

namespace upnpd_host {

class ServedPaths;

constexpr std::size_t kSubscribersPerService = 8;
constexpr std::size_t kSubscribersPerClient = 2;

void guard_subscriptions(GUPnPContext *context, const ServedPaths &paths);

}  // namespace upnpd_host
