// How much of one datagram is left for a value: the message layout of the
// control protocol, counted as the texts travel.
#pragma once

#include <cstddef>
#include <string_view>

namespace upnpkit {

// Characters of text once ':' and '\' are escaped.
std::size_t wire_length(std::string_view text);

// Room for the value of a SETVAR that also comes back whole in a GETVAR answer.
std::size_t value_room(std::string_view device_id, std::string_view service, std::string_view variable);

// Room for the text of a SETINFOP.
std::size_t info_room(std::string_view device_id);

}  // namespace upnpkit
