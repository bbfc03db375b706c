#include "config_id.h"

namespace upnpd_host {

namespace {

std::uint32_t fnv1a(std::uint32_t h, const std::string &text) {
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

void ConfigId::add(unsigned device, const FetchedDevice &documents) {
    std::uint32_t h = fnv1a(2166136261u, documents.description.xml);
    for (const Scpd &s : documents.scpds) h = fnv1a(h, s.xml);
    parts_[device] = h;
}

std::int32_t ConfigId::value() const {
    // A sum, so that the order the devices came in does not matter.
    std::uint32_t sum = 0;
    for (const auto &[device, h] : parts_) sum += h;
    return static_cast<std::int32_t>(sum & 0xFFFFFF);
}

}  // namespace upnpd_host
