// The info text "event=SERVICE VARIABLE VALUE": an event the application
// makes itself. The AV services' LastChange holds the full state, which a
// new subscriber gets, while each event carries only what changed; so once
// a variable had such an event, its SETVAR stores the value without one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace upnpd_host {

inline constexpr std::string_view kApplicationEvent = "event=";

struct ApplicationEvent {
    std::string service, variable, value;
};

// The event of an info text that starts with kApplicationEvent; nullopt
// when the service or the variable is missing.
std::optional<ApplicationEvent> parse_application_event(std::string_view text);

}  // namespace upnpd_host
