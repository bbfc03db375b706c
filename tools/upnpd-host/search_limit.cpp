#include "search_limit.h"

#include <algorithm>
#include <libgssdp/gssdp.h>
#include <libsoup/soup.h>
#include <map>
#include <string>

namespace upnpd_host {

namespace {

// Sources remembered at once; spoofed ones must not grow the table.
constexpr std::size_t kMaxSources = 4096;

struct Bucket {
    double tokens;
    gint64 at;  // monotonic, µs
};

struct Limiter {
    std::map<std::string, Bucket> sources;

    // Whether a search from `source` is answered now.
    bool admit(const std::string &source) {
        gint64 now = g_get_monotonic_time();
        auto refill = [now](Bucket &b) {
            b.tokens = std::min(kSearchBurst, b.tokens + kSearchesPerSecond * double(now - b.at) / G_USEC_PER_SEC);
            b.at = now;
        };
        auto it = sources.find(source);
        if (it == sources.end()) {
            if (sources.size() >= kMaxSources)
                for (auto s = sources.begin(); s != sources.end();) {
                    refill(s->second);
                    s = s->second.tokens >= kSearchBurst ? sources.erase(s) : std::next(s);
                }
            if (sources.size() >= kMaxSources) return false;
            it = sources.emplace(source, Bucket{kSearchBurst, now}).first;
        }
        refill(it->second);
        if (it->second.tokens < 1) return false;
        it->second.tokens -= 1;
        return true;
    }
};

// Runs before the resource groups' handlers: it was connected first.
void on_message(GSSDPClient *client, const char *from, guint, int, SoupMessageHeaders *headers, gpointer data) {
    if (!soup_message_headers_get_one(headers, "MAN") || !soup_message_headers_get_one(headers, "ST")) return;
    if (!static_cast<Limiter *>(data)->admit(from ? from : "")) {
        g_signal_stop_emission_by_name(client, "message-received");
        return;
    }
    // Sent to a group (239.255.255.250, ff0X::c), a search must have MX.
    const char *host = soup_message_headers_get_one(headers, "Host");
    bool unicast = host && !g_str_has_prefix(host, "239.255.255.250") && g_ascii_strncasecmp(host, "[ff0", 4) != 0;
    if (unicast && !soup_message_headers_get_one(headers, "MX")) soup_message_headers_replace(headers, "MX", "1");
}

}  // namespace

void limit_searches(GSSDPClient *client) {
    g_signal_connect_data(
        client, "message-received", G_CALLBACK(on_message), new Limiter,
        [](gpointer p, GClosure *) { delete static_cast<Limiter *>(p); }, GConnectFlags(0));
}

}  // namespace upnpd_host
