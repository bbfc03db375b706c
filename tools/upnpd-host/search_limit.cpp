#include "search_limit.h"

#include "search_answers.h"

#include <algorithm>
#include <cstring>
#include <libgssdp/gssdp.h>
#include <libsoup/soup.h>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace upnpd_host {

namespace {

// GSSDP's type of a search among the messages it hands on.
constexpr int kSearch = 0;

using Destination = std::pair<std::string, guint16>;

struct Budget {
    double bytes;
    gint64 at;  // monotonic, µs
    std::list<Destination>::iterator recent;
};

struct Limiter {
    const SearchAnswers &answers;
    std::map<Destination, Budget> budgets;
    std::list<Destination> recent;  // most recently heard from first

    Budget &budget_of(const Destination &d, gint64 now) {
        auto it = budgets.find(d);
        if (it != budgets.end()) {
            recent.splice(recent.begin(), recent, it->second.recent);
            return it->second;
        }
        if (budgets.size() >= kMaxDestinations) {
            budgets.erase(recent.back());
            recent.pop_back();
        }
        recent.push_front(d);
        return budgets.emplace(d, Budget{kAnswerBurstBytes, now, recent.begin()}).first->second;
    }

    // Whether a search whose answers are `cost` bytes is answered now.
    bool admit(const Destination &d, std::size_t cost) {
        gint64 now = g_get_monotonic_time();
        Budget &b = budget_of(d, now);
        b.bytes = std::min(kAnswerBurstBytes, b.bytes + kAnswerBytesPerSecond * double(now - b.at) / G_USEC_PER_SEC);
        b.at = now;
        if (b.bytes <= 0) return false;
        b.bytes -= double(cost);
        return true;
    }
};

// Whether GSSDP answers the search at all: it wants MAN "ssdp:discover"
// and an MX above 0.
bool answered(SoupMessageHeaders *headers) {
    const char *man = soup_message_headers_get_one(headers, "MAN");
    const char *mx = soup_message_headers_get_one(headers, "MX");
    return man && std::strcmp(man, "\"ssdp:discover\"") == 0 && mx && g_ascii_strtoll(mx, nullptr, 10) > 0;
}

// Runs before the resource groups' handlers: it was connected first.
void on_message(GSSDPClient *client, const char *from, guint port, int type, SoupMessageHeaders *headers,
                gpointer data) {
    const char *target = soup_message_headers_get_one(headers, "ST");
    if (type != kSearch || !target) return;
    // Sent to a group (239.255.255.250, ff0X::c), a search must have MX.
    const char *host = soup_message_headers_get_one(headers, "Host");
    bool unicast = host && !g_str_has_prefix(host, "239.255.255.250") && g_ascii_strncasecmp(host, "[ff0", 4) != 0;
    if (unicast && !soup_message_headers_get_one(headers, "MX")) soup_message_headers_replace(headers, "MX", "1");
    auto *limiter = static_cast<Limiter *>(data);
    std::size_t cost = answered(headers) ? limiter->answers.bytes(client, target) : 0;
    if (cost && !limiter->admit({from ? from : "", static_cast<guint16>(port)}, cost))
        g_signal_stop_emission_by_name(client, "message-received");
}

}  // namespace

void limit_searches(GSSDPClient *client, const SearchAnswers &answers) {
    g_signal_connect_data(
        client, "message-received", G_CALLBACK(on_message), new Limiter{answers, {}, {}},
        [](gpointer p, GClosure *) { delete static_cast<Limiter *>(p); }, GConnectFlags(0));
}

}  // namespace upnpd_host
