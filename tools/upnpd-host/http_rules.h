// The rules an HTTP request to the daemon passes before GUPnP sees it, in
// one table, in the order they are asked (http_rules.cpp): the first that
// gives a status decides the answer, and no rule after it is asked. Header
// rules are asked once the request's headers are in, body rules once its
// body is.
#pragma once

typedef struct _GUPnPContext GUPnPContext;
typedef struct _SoupServerMessage SoupServerMessage;

namespace upnpd_host {

class ServedPaths;

// What a rule says of a request: status 0 lets it pass.
struct Verdict {
    unsigned status = 0;
    const char *reason = nullptr;
};

void apply_http_rules(GUPnPContext *context, const ServedPaths &paths);

}  // namespace upnpd_host
