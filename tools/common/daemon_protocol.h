// The daemon side of the control protocol, once for every daemon: the
// request table, the framing and field checks, the refusal layout, the
// reply codes, the daemon's own messages and the reading of the answers to
// them. A daemon implements DaemonHandlers (register, remove, set, get,
// info, and the answers to its own messages); handle_datagram() parses a
// datagram, calls the one handler it names and renders the reply.
#pragma once

#include "json.h"
#include "secure_settings.h"
#include "variable_store.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirqtools::daemon {

using json::Value;

// Codes of the daemons' replies. Any non-zero code is a refusal to the
// library (UPNPAPI_ERR_FAILED); the numbers tell a developer why.
enum ReplyCode : std::uint32_t {
    kCodeOk = 0,
    kCodeMalformed = 1,        // a field missing or unusable, bad framing, over-long
    kCodeUnknownDevice = 2,    // no device of this application has the identifier
    kCodeUnknownVariable = 3,  // GETVAR of a variable never set
    kCodeLimit = 4,            // too many devices or variables, or too much stored text
    kCodeNotOffered = 5,       // upnpd-host: description= could not be fetched, parsed or offered
};

// Shown in place of a password.
inline constexpr const char *kMask = "********";

// Devices are told apart by the application's socket and the identifier as
// it travels (escaped): two applications may use the same identifier.
struct DeviceKey {
    std::string app_path;
    std::string wire_id;
    // clang-tidy 14 takes the defaulted comparison for a literal 0 to replace.
    auto operator<=>(const DeviceKey &) const = default;  // NOLINT(modernize-use-nullptr)
};

// A request that passed the checks every request kind shares.
struct Request {
    std::string keyword;             // upper case
    std::string reply;               // the reply's keyword
    std::string sender;              // the application's socket path
    std::string app;                 // its application name, or the path
    std::vector<std::string> raw;    // field 1 at [0], as received
    std::vector<std::string> plain;  // the same, one level of escapes removed
    std::uint32_t seq = 0;
    DeviceKey key;
    std::string id;  // the identifier, plain

    std::size_t fields() const { return raw.size(); }
};

// ADDDEV
struct Registration {
    std::uint32_t number = 0;
    std::string text, extra;
    std::vector<std::string> list;
    bool ambiguous = false;  // a ':' in the text or extra: extra and list taken from the last two fields
};

// The device strings an ADDDEV reply hands to the application's web server.
struct DeviceStrings {
    std::string listen, user, password;
};

// SETVAR (value set) and GETVAR
struct VariableRef {
    std::string service, name, value;
};

// SETINFOP, by its first info field.
struct Info {
    enum class Kind { SecureAction, SecureEvent, Auth, Text };
    Kind kind = Kind::Text;
    std::string service;  // SecureAction
    std::string name;     // the action (SecureAction) or the variable (SecureEvent)
    std::int32_t secure = 0;
    std::string user, password;  // Auth
    std::string text;            // Text: the info text, plain
};

// What a handler did. A refusal carries the reason for the log; `deferred`
// means the daemon sends the reply itself later (reply_head()).
struct Outcome {
    std::uint32_t code = kCodeOk;
    std::string reason;
    bool deferred = false;
};
inline Outcome accepted() { return {}; }
inline Outcome refusal(std::uint32_t code, std::string reason) { return {code, std::move(reason), false}; }
// The reason when no device of the sender has the request's identifier.
Outcome unknown_device(const Request &r);

// --- the daemon's own messages and the application's answers to them ------
// Each builder returns the text; one longer than wire::kMaxText does not
// fit into a datagram and must not be sent.

// Fields 3 to 6 of an ACTION: the daemon's own data (upnpd-host: the
// control point's address and port, the service's device UDN and serviceId).
struct ActionOrigin {
    std::string peer, port, udn, service_id;
};
std::string action_message(const std::string &wire_id, std::uint32_t reqno, const ActionOrigin &origin,
                           std::string_view action, const std::vector<std::pair<std::string, std::string>> &args);
std::string info_message(const std::string &wire_id, std::uint32_t reqno, std::string_view text);
std::string auth_message(const std::string &wire_id, std::uint32_t reqno, std::string_view user,
                         std::string_view password);
std::string down_message(const std::string &wire_id);

// ACTION_RESP or SETINFO_RESP, its identifier and request number readable.
struct Answer {
    bool action = true;        // ACTION_RESP; false: SETINFO_RESP
    bool device_down = false;  // ACTION_RESP:0:0: the answer to a DEVDOWN
    std::string wire_id;       // as received
    std::string raw_reqno;
    std::uint32_t reqno = 0;
    std::optional<std::uint32_t> code;  // nullopt: not a number
    std::string raw_code;

    const char *keyword() const { return action ? "ACTION_RESP" : "SETINFO_RESP"; }
};
// The reason an answer matches no message of the daemon that waits for one.
std::string unmatched(const Answer &answer);

class DaemonHandlers {
public:
    virtual ~DaemonHandlers() = default;
    DaemonHandlers() = default;
    DaemonHandlers(const DaemonHandlers &) = delete;
    DaemonHandlers &operator=(const DaemonHandlers &) = delete;

    virtual Outcome register_device(const Request &r, const Registration &reg, DeviceStrings &strings) = 0;
    virtual Outcome remove_device(const Request &r) = 0;
    virtual Outcome set_variable(const Request &r, const VariableRef &v) = 0;
    // Puts the value into v.value for the reply (read_variable()).
    virtual Outcome get_variable(const Request &r, VariableRef &v) = 0;
    virtual Outcome set_info(const Request &r, const Info &info) = 0;
    // An ACTION_RESP or SETINFO_RESP that parse_answer() took.
    virtual void answered(const Answer &answer, const std::string &sender) = 0;
    // An event of the core's own for the daemon's log ("dropped", "refused").
    virtual void note(std::string_view kind, const DeviceKey &key, const std::string &app, const std::string &device,
                      Value detail, const std::string &summary) = 0;
};

// One datagram as read: `bytes` are what was read (at most kMaxDatagram + 1),
// `length` its real length, `sender` the sender's path ("" unnamed,
// "@..." abstract). Returns the reply text for the sender, if one is due now.
std::optional<std::string> handle_datagram(DaemonHandlers &handlers, std::string_view bytes, std::size_t length,
                                           const std::string &sender);

// "KEYWORD_RESP:id:seq:" for a reply sent later; the code follows.
std::string reply_head(const Request &r);
// GETVAR's lookup in a device's variables: the value by the empty-service
// rule into v.value, or the refusal (none, or too long for one answer).
Outcome read_variable(const Request &r, const VariableStore &variables, VariableRef &v);

// How many devices a daemon keeps: per application, below the limit of all
// of them together, so that one application cannot crowd out the others.
struct DeviceLimits {
    std::size_t per_app = 0;
    std::size_t all = 0;
};
// Room for one more device of `key`'s application among `devices` (a map
// keyed by DeviceKey); the refusal (code 4) when there is none.
template <class DeviceMap>
Outcome room_for_device(const DeviceMap &devices, const DeviceKey &key, const DeviceLimits &limits);
Outcome room_for_device(std::size_t of_app, std::size_t in_all, const DeviceLimits &limits);

// The secure switch a SETSECACT or SETSECEVENTVAR sets, at most `limit`
// switches per device; any other info changes no switch.
Outcome set_secure_switch(SecureSettings &secure, const Info &info, std::size_t limit);

// The application name of a socket path, or the path itself.
std::string app_of(std::string_view path);
// An identifier or name for a log line: as it is when harmless, quoted otherwise.
std::string ident(std::string_view s);
// "service name" for a log line, or the name alone for the empty service.
std::string variable_label(const std::string &service, const std::string &name);
// An info text for the log: one that starts like credentials loses what follows the keyword.
std::string masked_info(std::string_view text);

template <class DeviceMap>
Outcome room_for_device(const DeviceMap &devices, const DeviceKey &key, const DeviceLimits &limits) {
    std::size_t of_app = 0;
    for (const auto &entry : devices) of_app += entry.first.app_path == key.app_path ? 1 : 0;
    return room_for_device(of_app, devices.size(), limits);
}

}  // namespace mirqtools::daemon
