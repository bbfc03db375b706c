/*
 * Keeps the owners of UDNs in one map, with a counter raised at every successful claim in place of
 * a clock, so the claim with the lowest order is the one to forget.
 */
#include "udn_owners.h"

#include <sys/stat.h>

namespace upnpd_host {

std::optional<Application> application_at(const std::string &path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link here counts as no socket.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return Application{path, st.st_uid};
}

bool UdnOwners::claim(const std::string &udn, const Application &app) {
    auto it = claims_.find(udn);
    if (it != claims_.end()) {
        if (it->second.app != app) return false;
        it->second.order = ++order_;
        return true;
    }
    std::size_t mine = 0;
    for (const auto &[u, c] : claims_) mine += c.app == app ? 1 : 0;
    // The application's own limit goes first: forgetting one of its 64 claims also brings the
    // total below 4096, so nobody else's claim is then lost.
    if (mine >= kPerApplication) forget_oldest(true, app);
    if (claims_.size() >= kInAll) forget_oldest(false, app);
    claims_.emplace(udn, Claim{app, ++order_});
    return true;
}

const Application *UdnOwners::owner(const std::string &udn) const {
    auto it = claims_.find(udn);
    return it == claims_.end() ? nullptr : &it->second.app;
}

void UdnOwners::forget_oldest(bool of_app, const Application &app) {
    auto oldest = claims_.end();
    for (auto it = claims_.begin(); it != claims_.end(); ++it)
        if ((!of_app || it->second.app == app) && (oldest == claims_.end() || it->second.order < oldest->second.order))
            oldest = it;
    if (oldest != claims_.end()) claims_.erase(oldest);
}

}  // namespace upnpd_host
