#include "served_paths.h"

namespace upnpd_host {

void ServedPaths::add(const std::string &control, const std::string &event) {
    control_.insert(control);
    event_.insert(event);
}

void ServedPaths::remove(const std::string &control, const std::string &event) {
    control_.erase(control);
    event_.erase(event);
}

void ServedPaths::gone(const std::string &path) {
    auto it = lingering_.find(path);
    if (it != lingering_.end() && --it->second == 0) lingering_.erase(it);
}

}  // namespace upnpd_host
