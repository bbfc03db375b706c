/*
 * Settles which numeric error code may go out to a control point, and which text goes with it. The
 * text is found by a linear search of small constant tables, first the one that holds for every
 * service, then the one picked by the name inside the service type. The service tables are
 * separate because their numbers overlap: 701 is "Transition not available" for AVTransport and
 * "Invalid Name" for RenderingControl.
 */
#include "upnp_errors.h"

namespace upnpd_host {

namespace {

struct ErrorName {
    std::uint32_t code;
    const char *name;
};

// Every service's, from the UPnP architecture.
constexpr ErrorName kArchitecture[] = {
    {kInvalidAction, "Invalid Action"},
    {kInvalidArgs, "Invalid Args"},
    {kActionFailed, "Action Failed"},
    {600, "Argument Value Invalid"},
    {601, "Argument Value Out of Range"},
    {602, "Optional Action Not Implemented"},
    {603, "Out of Memory"},
    {604, "Human Intervention Required"},
    {kStringArgumentTooLong, "String Argument Too Long"},
    {kActionNotAuthorized, "Action not authorized"},
};

constexpr ErrorName kAvTransport[] = {
    {701, "Transition not available"},
    {702, "No contents"},
    {703, "Read error"},
    {704, "Format not supported for playback"},
    {705, "Transport is locked"},
    {706, "Write error"},
    {707, "Media is protected or not writeable"},
    {708, "Format not supported for recording"},
    {709, "Media is full"},
    {710, "Seek mode not supported"},
    {711, "Illegal seek target"},
    {712, "Play mode not supported"},
    {713, "Record quality not supported"},
    {714, "Illegal MIME-type"},
    {715, "Content 'BUSY'"},
    {716, "Resource not found"},
    {717, "Play speed not supported"},
    {718, "Invalid InstanceID"},
};

constexpr ErrorName kRenderingControl[] = {
    {701, "Invalid Name"},
    {702, "Invalid InstanceID"},
};

constexpr ErrorName kConnectionManager[] = {
    {701, "Incompatible protocol info"},
    {702, "Incompatible directions"},
    {703, "Insufficient network resources"},
    {704, "Local restrictions"},
    {705, "Access denied"},
    {706, "Invalid connection reference"},
    {707, "Not in network"},
};

constexpr std::uint32_t kFirstVendorCode = 600;
constexpr std::uint32_t kLastVendorCode = 899;
constexpr std::string_view kServiceTypePrefix = "urn:schemas-upnp-org:service:";

template <std::size_t N>
const char *find(const ErrorName (&table)[N], std::uint32_t code) {
    for (const ErrorName &e : table)
        if (e.code == code) return e.name;
    return nullptr;
}

// The standard service a type names, any version: "AVTransport" of
// "urn:schemas-upnp-org:service:AVTransport:2".
std::string_view standard_service(std::string_view type) {
    // A type outside this prefix gives an empty name, which matches no service table, so only the
    // shared table can name its codes.
    if (!type.starts_with(kServiceTypePrefix)) return {};
    type.remove_prefix(kServiceTypePrefix.size());
    // With no version after the name, find gives npos and substr keeps all that is left.
    return type.substr(0, type.find(':'));
}

}  // namespace

std::uint32_t upnp_code(std::uint32_t code) {
    if (code == kInvalidAction || code == kInvalidArgs || code == kActionFailed) return code;
    // Both ends belong to the range: 600 and 899 pass, while 0, 403 and 900 become 501.
    return code >= kFirstVendorCode && code <= kLastVendorCode ? code : kActionFailed;
}

const char *upnp_error_description(std::string_view service_type, std::uint32_t code) {
    // Searching the shared table first hides no service's name: its codes end at 606, and the
    // service tables start at 701.
    if (const char *name = find(kArchitecture, code)) return name;
    const std::string_view service = standard_service(service_type);
    const char *name = service == "AVTransport"         ? find(kAvTransport, code)
                       : service == "RenderingControl"  ? find(kRenderingControl, code)
                       : service == "ConnectionManager" ? find(kConnectionManager, code)
                                                        : nullptr;
    // The texts are string literals, so the pointer stays valid and the caller frees nothing.
    return name ? name : "Application error";
}

}  // namespace upnpd_host
