// Bounds on what one HTTP request may cost the daemon: its headers must
// be in within kHeaderMs of its first byte and its body within kBodyMs
// after them, else the connection is closed; a body over kMaxBody bytes is
// refused with 413 as soon as the headers announce it (Content-Length: a
// rule of the HTTP server, http_rules.h) or the chunks reach the bound, and
// not read any further.
#pragma once

#include "http_rules.h"

#include <cstddef>

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace upnpd_host {

constexpr unsigned kHeaderMs = 5000;
constexpr unsigned kBodyMs = 15000;
// Larger than any control request whose arguments fit into one datagram
// to the application.
constexpr std::size_t kMaxBody = 64 * 1024;

void limit_requests(SoupServer *server);
Verdict body_size_verdict(SoupServerMessage *msg);

}  // namespace upnpd_host
