// One line per event on standard output, in the simulator's form
// ("HH:MM:SS.mmm kind app device  summary"), or one JSON object per line.
#pragma once

#include "json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace upnpd_host {

using mirqtools::json::Value;

class Console {
public:
    explicit Console(bool json) : json_(json) {}
    // Whether the detail is printed: the busy callers build it only then.
    bool json() const { return json_; }
    // `detail`'s members go into the JSON line only.
    void event(std::string_view kind, std::string_view app, std::string_view device, const Value &detail,
               std::string_view summary);

private:
    bool json_;
    std::uint64_t seq_ = 1;
};

}  // namespace upnpd_host
