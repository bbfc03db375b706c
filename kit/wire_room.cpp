#include "wire_room.h"

#include "upnpkit.h"

#include <algorithm>

namespace upnpkit {

namespace {

// A datagram is the marker, the text and a NUL.
constexpr std::size_t kMaxText = 8192 - 2;
// The registration keeps this much of the escaped identifier.
constexpr std::size_t kMaxIdentifier = 31;
// A sequence number is an unsigned 32-bit decimal.
constexpr std::size_t kMaxSequence = 10;

// The identifier as it travels: escaped, cut, never inside an escape.
std::size_t identifier_length(std::string_view id) {
    std::size_t length = 0;
    for (char c : id) {
        std::size_t step = c == ':' || c == '\\' ? 2 : 1;
        if (length + step > kMaxIdentifier) break;
        length += step;
    }
    return length;
}

std::size_t room_after(std::size_t used) { return used < kMaxText ? kMaxText - used : 0; }

}  // namespace

std::size_t wire_length(std::string_view text) {
    return text.size() + static_cast<std::size_t>(
                             std::count_if(text.begin(), text.end(), [](char c) { return c == ':' || c == '\\'; }));
}

std::size_t value_room(std::string_view device_id, std::string_view service, std::string_view variable) {
    const std::size_t names =
        identifier_length(device_id) + kMaxSequence + wire_length(service) + wire_length(variable);
    // SETVAR:id:seq:service:variable:value
    const std::size_t request = std::string_view("SETVAR").size() + 5 + names;
    // GETVAR_RESP:id:seq:code:service:variable:value, code 0
    const std::size_t answer = std::string_view("GETVAR_RESP").size() + 7 + names;
    return room_after(std::max(request, answer));
}

std::size_t info_room(std::string_view device_id) {
    // SETINFOP:id:seq:text
    return room_after(std::string_view("SETINFOP").size() + 3 + identifier_length(device_id) + kMaxSequence);
}

}  // namespace upnpkit

extern "C" int UpnpkitValueRoom(const char *device_id, const char *service, const char *variable, uint32_t *room) {
    if (!device_id || !variable || !room) return UPNPAPI_ERR_PARAM;
    *room = static_cast<uint32_t>(upnpkit::value_room(device_id, service ? service : "", variable));
    return UPNPAPI_OK;
}
