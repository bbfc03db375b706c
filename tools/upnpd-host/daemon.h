// The host daemon's side of the control protocol: the applications'
// requests (daemon.cpp) and the bridge to GUPnP (daemon_actions.cpp): a
// device is offered once its application sent `description=URL`, actions
// of control points go to the application as ACTION and come back as
// ACTION_RESP, SETVAR of an evented variable becomes a GENA event.
#pragma once

#include "console.h"
#include "description_fetch.h"
#include "host_socket.h"
#include "offered_device.h"
#include "variables.h"

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _SoupSession SoupSession;

namespace upnpd_host {

// Codes of the daemon's replies; any non-zero code is a refusal.
enum ReplyCode : std::uint32_t {
    kCodeOk = 0,
    kCodeMalformed = 1,        // a field missing or unusable, bad framing, over-long
    kCodeUnknownDevice = 2,    // no device of this application has the identifier
    kCodeUnknownVariable = 3,  // GETVAR of a variable never set
    kCodeLimit = 4,            // too many devices or variables, or too much text
    kCodeNotOffered = 5,       // description= could not be fetched, parsed or offered
};

struct DeviceKey {
    std::string app_path;
    std::string wire_id;  // the identifier as it travels (escaped)
    auto operator<=>(const DeviceKey &) const = default;
};

struct SecureAction {
    std::string service, action;
    std::int32_t secure = 0;
};

class Daemon;

struct HostDevice : ServiceHooks {
    Daemon &daemon;
    DeviceKey key;
    std::string app, id, type;
    Variables variables;
    std::vector<SecureAction> secure_actions;
    std::map<std::string, std::int32_t> secure_events;
    bool auth_set = false;
    std::string auth_user, auth_password;  // the password is never shown
    std::shared_ptr<DescriptionFetch> fetch;
    std::unique_ptr<OfferedDevice> offered;

    HostDevice(Daemon &d, DeviceKey k) : daemon(d), key(std::move(k)) {}
    void action_invoked(std::size_t service, GUPnPServiceAction *action) override;
    std::optional<std::string> reported_value(std::size_t service, const std::string &variable) override;
    // The secure switch of an action (exact service first, then the empty one).
    std::int32_t secure(const std::string &service, const std::string &action) const;
};

class Daemon {
public:
    Daemon(HostSocket &socket, Console &console, Network &network, SoupSession *session);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    void receive(const HostSocket::Datagram &d);
    // Takes down the devices of applications whose socket is gone.
    void check_applications();
    // Answers what waits and withdraws every device (byebye).
    void shutdown();

private:
    friend struct HostDevice;
    struct Request;
    struct PendingAction {
        DeviceKey key;
        GUPnPServiceAction *action;
        std::string service_id, name;
        std::vector<ScpdArgument> outputs;
        unsigned timer;
    };

    std::string answer_request(Request &r);
    std::uint32_t handle_adddev(Request &r, std::string &tail);
    std::uint32_t handle_removedev(Request &r);
    std::uint32_t handle_setvar(Request &r);
    std::uint32_t handle_getvar(Request &r, std::string &tail);
    std::uint32_t handle_setinfo(Request &r);
    std::uint32_t handle_description(Request &r, HostDevice &d, const std::string &url);
    HostDevice *requested(Request &r);

    // daemon_actions.cpp
    void invoke(HostDevice &d, std::size_t service, GUPnPServiceAction *action);
    void answered(const std::vector<std::string> &raw, const std::string &sender);
    void finish_action(std::uint32_t reqno, std::uint32_t code, const char *why);
    void fail_actions(const DeviceKey &key, const char *why);
    void offer(HostDevice &d, unsigned prefix, std::optional<FetchedDevice> fetched, const std::string &error,
               const std::string &reply);
    // The device went alive: the application's description= is answered.
    void alive(const DeviceKey &key, const std::string &reply);
    void withdraw(HostDevice &d, const char *why);
    void notify(HostDevice &d, const std::string &service, const std::string &variable, const std::string &value);
    void vanished(const std::string &app_path);
    void forget(const DeviceKey &key);
    static int expire_action(void *data);

    void emit(std::string_view kind, const HostDevice *d, Value detail, const std::string &summary);
    void drop(const std::string &sender, const std::string &reason);
    void refuse_note(const Request &r, std::uint32_t code, const std::string &reason);
    void send(const std::string &to, const std::string &text);
    std::uint32_t next_reqno();

    HostSocket &socket_;
    Console &console_;
    Network &network_;
    SoupSession *session_;
    const std::string web_password_;  // never printed
    std::map<DeviceKey, std::unique_ptr<HostDevice>> devices_;
    std::map<std::uint32_t, PendingAction> actions_;
    std::uint32_t reqno_ = 0;
    unsigned prefix_ = 0;
};

}  // namespace upnpd_host
