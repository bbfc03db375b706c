// How the daemon answers M-SEARCH. Every search for ssdp:all is answered
// with one datagram per device, service and root device, several times
// the bytes asked: so that no source (spoofed or not) can use the daemon
// as an amplifier, each source address gets kSearchBurst searches answered
// at once and then kSearchesPerSecond. A unicast M-SEARCH (UPnP 1.1,
// without MX) is answered within a second, as GSSDP does not on its own.
#pragma once

typedef struct _GSSDPClient GSSDPClient;

namespace upnpd_host {

constexpr double kSearchBurst = 10;
constexpr double kSearchesPerSecond = 1;

void limit_searches(GSSDPClient *client);

}  // namespace upnpd_host
