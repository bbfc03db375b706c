// A device's state variables as its application set them. The service is
// the serviceId; an empty one stands for the variable of that name in
// whichever service has it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace upnpd_host {

class Variables {
public:
    // Setting with an empty service also sets the same name in every service.
    void set(const std::string &service, const std::string &name, const std::string &value);
    // The value for `service` (exact first, then the empty service); with an
    // empty service, that one or else the first service that has the name.
    const std::string *find(const std::string &service, const std::string &name) const;
    std::size_t size() const { return values_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    std::map<std::pair<std::string, std::string>, std::string> values_;
    std::size_t bytes_ = 0;
};

}  // namespace upnpd_host
