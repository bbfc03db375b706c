// How the daemon answers M-SEARCH. A search for ssdp:all is answered with
// one datagram per device, service and root device, many times the bytes
// asked, and the source address of a datagram is easily forged: so that no
// one can use the daemon as an amplifier, what is sent to each destination
// (address and port) is bounded, in answer bytes: kAnswerBurstBytes at
// once, then kAnswerBytesPerSecond. A search is answered while its
// destination's budget is above zero and charged the bytes of its answers;
// a search that nothing on offer answers costs nothing. Keyed by port too,
// a forger who does not know a control point's port cannot spend its
// budget. At most kMaxDestinations are remembered; a new one takes the
// place of the one heard from least recently.
//
// A unicast M-SEARCH (UPnP 1.1, without MX) is answered within a second,
// as GSSDP does not on its own.
#pragma once

#include <cstddef>

typedef struct _GSSDPClient GSSDPClient;

namespace upnpd_host {

class SearchAnswers;

constexpr double kAnswerBurstBytes = 16 * 1024;
constexpr double kAnswerBytesPerSecond = 4 * 1024;
constexpr std::size_t kMaxDestinations = 4096;

void limit_searches(GSSDPClient *client, const SearchAnswers &answers);

}  // namespace upnpd_host
