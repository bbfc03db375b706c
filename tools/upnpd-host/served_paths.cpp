/*
 * Numbers every add, so that a path withdrawn and offered again can be told from its earlier
 * offer.
 */
#include "served_paths.h"

namespace upnpd_host {

void ServedPaths::add(const std::string &control, const std::string &event) {
    control_.insert(control);
    event_[event] = ++offers_;
}

void ServedPaths::remove(const std::string &control, const std::string &event) {
    control_.erase(control);
    event_.erase(event);
}

unsigned ServedPaths::offer_of(const std::string &event_path) const {
    auto it = event_.find(event_path);
    return it == event_.end() ? 0 : it->second;
}

// Undoes one linger(): after two of them, the path stays lingering until the second gone().
void ServedPaths::gone(const std::string &path) {
    auto it = lingering_.find(path);
    if (it != lingering_.end() && --it->second == 0) lingering_.erase(it);
}

}  // namespace upnpd_host
