// The host daemon's side of the control protocol: the applications'
// requests (daemon.cpp); a device offered once its application sent
// `description=URL`, and SETVAR of an evented variable as a GENA event
// (daemon_offers.cpp); actions of control points sent to the application
// as ACTION and answered by its ACTION_RESP (daemon_actions.cpp); the
// applications that go away and the daemon's stop (daemon_applications.cpp).
#pragma once

#include "action_deadlines.h"
#include "console.h"
#include "daemon_protocol.h"
#include "daemon_reports.h"
#include "description_fetch.h"
#include "held_offers.h"
#include "host_socket.h"
#include "offered_device.h"
#include "secure_settings.h"
#include "udn_owners.h"
#include "variable_store.h"

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _SoupSession SoupSession;

namespace upnpd_host {

using mirqtools::daemon::DeviceKey;
using mirqtools::daemon::Outcome;
using mirqtools::daemon::Request;

class Daemon;

struct HostDevice : ServiceHooks {
    Daemon &daemon;
    DeviceKey key;
    std::string app, id, type;
    mirqtools::VariableStore variables;
    mirqtools::SecureSettings secure;
    bool auth_set = false;
    bool answers_gets = false;             // the info text answer-gets=1: see answer_from_variables()
    std::string auth_user, auth_password;  // the password is never shown
    std::shared_ptr<DescriptionFetch> fetch;
    std::unique_ptr<OfferedDevice> offered;

    HostDevice(Daemon &d, DeviceKey k) : daemon(d), key(std::move(k)) {}
    void action_invoked(std::size_t service, GUPnPServiceAction *action) override;
    std::optional<std::string> reported_value(std::size_t service, const std::string &variable) override;
};

class Daemon : private mirqtools::daemon::DaemonHandlers {
public:
    Daemon(HostSocket &socket, Console &console, Network &network, SoupSession *session);
    ~Daemon() override;

    void receive(const HostSocket::Datagram &d);
    // Takes down the devices of applications whose socket is gone.
    void check_applications();
    // Answers what waits and withdraws every device (byebye).
    void shutdown();

private:
    friend struct HostDevice;
    // No answer of the application within this time: the action fails.
    static constexpr unsigned kActionMs = 5000;
    struct PendingAction {
        DeviceKey key;
        GUPnPServiceAction *action;
        std::string service_type, service_id, name;
        std::vector<ScpdArgument> outputs;
    };

    // The requests of the applications (mirqtools::daemon parses and replies).
    Outcome register_device(const Request &r, const mirqtools::daemon::Registration &reg,
                            mirqtools::daemon::DeviceStrings &strings) override;
    Outcome remove_device(const Request &r) override;
    Outcome set_variable(const Request &r, const mirqtools::daemon::VariableRef &v) override;
    Outcome get_variable(const Request &r, mirqtools::daemon::VariableRef &v) override;
    Outcome set_info(const Request &r, const mirqtools::daemon::Info &info) override;
    void note(std::string_view kind, const DeviceKey &key, const std::string &app, const std::string &device,
              Value detail, const std::string &summary) override;
    void report(const HostDevice *d, const mirqtools::daemon::Report &done);
    Outcome fetch_description(const Request &r, HostDevice &d, const std::string &url);
    HostDevice *requested(const Request &r);

    // daemon_actions.cpp
    void invoke(HostDevice &d, std::size_t service, GUPnPServiceAction *action);
    // Answers an action without in-arguments whose out-arguments all have a
    // stored related variable, when the application asked for that; false
    // leaves the action to the application.
    bool answer_from_variables(HostDevice &d, const std::string &service_id, const ScpdAction &a,
                               GUPnPServiceAction *action, const std::string &from, Value detail);
    void answered(const mirqtools::daemon::Answer &answer, const std::string &sender) override;
    void finish_action(std::uint32_t reqno, std::uint32_t code, const char *why);
    void action_expired(std::uint32_t reqno);
    void fail_actions(const DeviceKey &key, const char *why);
    // daemon_offers.cpp
    void offer(HostDevice &d, unsigned prefix, std::optional<FetchedDevice> fetched, const std::string &error,
               const std::string &reply);
    // Why the device may not offer `fetched`; "" when it may.
    std::string refused_offer(const HostDevice &d, const FetchedDevice &fetched);
    // Takes back the offer the application left with, or keeps the one on
    // offer, when it offers the same description again; false when it is
    // a new offer.
    bool offer_again(HostDevice &d, const FetchedDevice &fetched, const std::string &reply);
    // The device went alive: the application's description= is answered.
    void alive(const DeviceKey &key, const std::string &reply, const char *note = "");
    void withdraw(HostDevice &d, const char *why);
    // Holds the device's offer for its application's return, or withdraws
    // it when it cannot be held (not yet alive, or its UDN's owner forgotten).
    void release(HostDevice &d, const char *why);
    // The services that send an event for a SETVAR of `variable` to `value`,
    // asked before the value is stored: those whose value it changes.
    static std::vector<std::size_t> events_due(const HostDevice &d, const std::string &service,
                                               const std::string &variable, const std::string &value);
    static void notify(HostDevice &d, const std::vector<std::size_t> &services, const std::string &variable,
                       const std::string &value);
    void hold_ended(const HeldOffers::Held &held, const char *why);
    // daemon_applications.cpp
    void vanished(const std::string &app_path);
    void forget(const DeviceKey &key);

    void emit(std::string_view kind, const HostDevice *d, const Value &detail, const std::string &summary);
    void drop(const std::string &sender, const std::string &reason);
    void send(const std::string &to, const std::string &text);
    std::uint32_t next_reqno();

    HostSocket &socket_;
    Console &console_;
    Network &network_;
    SoupSession *session_;
    const std::string web_password_;  // never printed
    std::map<DeviceKey, std::unique_ptr<HostDevice>> devices_;
    std::map<std::uint32_t, PendingAction> actions_;
    ActionDeadlines deadlines_;
    UdnOwners owners_;
    HeldOffers held_;
    std::uint32_t reqno_ = 0;
    unsigned prefix_ = 0;
};

}  // namespace upnpd_host
