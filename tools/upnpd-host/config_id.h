// CONFIGID.UPNP.ORG: a number from 0 to 2^24-1 that changes whenever a
// description or SCPD on offer changes, so that a control point knows to
// read them again. GSSDP sends one value for all devices of a client:
// it is made of every device on offer.
#pragma once

#include "description_fetch.h"

#include <cstdint>
#include <map>

namespace upnpd_host {

class ConfigId {
public:
    void add(unsigned device, const FetchedDevice &documents);
    void remove(unsigned device) { parts_.erase(device); }
    std::int32_t value() const;

private:
    std::map<unsigned, std::uint32_t> parts_;
};

}  // namespace upnpd_host
