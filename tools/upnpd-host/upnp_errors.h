// What a control point is told of a failed action: the UPnP error code
// and its errorDescription, by the names the UPnP architecture and the AV
// services (AVTransport, RenderingControl, ConnectionManager) give them.
#pragma once

#include <cstdint>
#include <string_view>

namespace upnpd_host {

inline constexpr std::uint32_t kInvalidAction = 401;
inline constexpr std::uint32_t kInvalidArgs = 402;
inline constexpr std::uint32_t kActionFailed = 501;
inline constexpr std::uint32_t kStringArgumentTooLong = 605;
inline constexpr std::uint32_t kActionNotAuthorized = 606;

// The application's result as a control point may see it: 401, 402, 501
// and 600-899 stay, anything else fails the action (501).
std::uint32_t upnp_code(std::uint32_t code);

// The errorDescription of `code` for a service of `service_type`: its
// standard name, or a generic text for a code the application defines.
const char *upnp_error_description(std::string_view service_type, std::uint32_t code);

}  // namespace upnpd_host
