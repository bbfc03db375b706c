/*
 * Stores the values and keeps bytes_ equal to the size of all keys and values, so that asking for
 * the total needs no walk over the map.
 */
#include "variables.h"

namespace upnpd_host {

void Variables::set(const std::string &service, const std::string &name, const std::string &value) {
    auto store = [&](const std::pair<std::string, std::string> &key) {
        auto [it, fresh] = values_.try_emplace(key);
        if (fresh) bytes_ += key.first.size() + key.second.size();
        // A fresh value is empty, so one formula serves both cases: "Volume" under the empty
        // service set to "10" makes 6 + 2 = 8 bytes, and then to "100" makes 9.
        bytes_ = bytes_ - it->second.size() + value.size();
        it->second = value;
    };
    store({service, name});
    if (!service.empty()) return;
    for (auto &[key, v] : values_)
        if (key.second == name && !key.first.empty()) {
            bytes_ = bytes_ - v.size() + value.size();
            v = value;
        }
}

const std::string *Variables::find(const std::string &service, const std::string &name) const {
    auto exact = values_.find({service, name});
    if (exact != values_.end()) return &exact->second;
    if (!service.empty()) {
        auto any = values_.find({std::string(), name});
        return any == values_.end() ? nullptr : &any->second;
    }
    // Keys sort by service first, so the smallest serviceId wins.
    for (const auto &[key, v] : values_)
        if (key.second == name) return &v;
    return nullptr;
}

}  // namespace upnpd_host
