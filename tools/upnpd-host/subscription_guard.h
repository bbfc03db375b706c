// GENA subscriptions as the daemon admits them, before GUPnP sees them. A
// SUBSCRIBE whose callbacks are none GUPnP would use is answered 412 here;
// of the others GUPnP sees only the usable callbacks (GUPnP 1.6 leaks
// memory on each refusal and on each callback it ignores).
//
// A full service evicts a subscription for the new one (which one:
// subscription_table.h); it answers 503 only while every place is held by
// a subscription with a NOTIFY under way, at most one NOTIFY time-out.
//
// A subscription that ended for its control point (UNSUBSCRIBE answered
// 200, or evicted) ends for GUPnP too: its renewals are answered 412 and
// its NOTIFYs go to a loopback server that answers 412, on which GUPnP
// drops it. GUPnP 1.6 itself keeps a subscription that is unsubscribed
// before a NOTIFY of its was answered: it takes renewals and, while its
// NOTIFYs fail, keeps sending them; once one is answered it sends none,
// and holds the subscription until it expires, unless the daemon's own
// UNSUBSCRIBE, sent then, ends it.
#pragma once

#include "http_rules.h"

typedef struct _GUPnPContext GUPnPContext;
typedef struct _SoupServerMessage SoupServerMessage;

namespace upnpd_host {

class ServedPaths;

// Watches GUPnP's NOTIFYs, once for the process.
void watch_subscriptions();
// The rule for SUBSCRIBE and UNSUBSCRIBE, last of the header rules.
Verdict subscription_verdict(SoupServerMessage *msg, GUPnPContext *context, const ServedPaths &paths);

}  // namespace upnpd_host
