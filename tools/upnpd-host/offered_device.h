// One device of an application as GUPnP offers it: its rewritten
// description and SCPDs written into the daemon's folder, on each context a
// GUPnP root device (alive on creation, byebye on destruction) and its
// services, whose actions and variable queries go to the hooks.
#pragma once

#include "config_id.h"
#include "description_fetch.h"
#include "search_answers.h"
#include "served_paths.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GUPnPContext GUPnPContext;
typedef struct _GUPnPRootDevice GUPnPRootDevice;
typedef struct _GUPnPService GUPnPService;
typedef struct _GUPnPServiceAction GUPnPServiceAction;

namespace upnpd_host {

class ServiceHooks {
public:
    virtual ~ServiceHooks() = default;
    // The action belongs to the hooks now; each is answered exactly once.
    virtual void action_invoked(std::size_t service, GUPnPServiceAction *action) = 0;
    // The value to report of a variable; nullopt leaves it out.
    virtual std::optional<std::string> reported_value(std::size_t service, const std::string &variable) = 0;
};

// One GUPnP context (one address family on the interface) and whether the
// folder is served at "/" on it.
struct NetworkContext {
    GUPnPContext *context = nullptr;
    bool folder_hosted = false;
};

// What the devices share: the GUPnP contexts they are offered on (IPv4
// first), the folder GUPnP serves at "/", the paths of their services and
// the CONFIGID they make and what they answer to a search.
struct Network {
    std::vector<NetworkContext> contexts;
    std::string folder;
    ServedPaths paths;
    ConfigId config;
    SearchAnswers answers;
};

class OfferedDevice {
public:
    // The device goes alive, and `ready` runs, once GUPnP has read every
    // SCPD back: a subscriber earlier than that would get an initial event
    // without variables.
    static std::unique_ptr<OfferedDevice> create(Network &network, unsigned prefix, FetchedDevice fetched,
                                                 ServiceHooks &hooks, std::function<void()> ready, std::string &error);
    ~OfferedDevice();
    OfferedDevice(const OfferedDevice &) = delete;
    OfferedDevice &operator=(const OfferedDevice &) = delete;

    const FetchedDevice &fetched() const { return fetched_; }
    // On the first context (IPv4).
    const std::string &location() const { return offers_.front().location; }
    // The service of this serviceId, or nullopt.
    std::optional<std::size_t> service_index(const std::string &service_id) const;
    // Sends a GENA event to the service's subscribers on every context.
    void notify(std::size_t service, const std::string &variable, const std::string &value);

    // Whether `ready` has run: every context announces the device.
    bool ready() const { return announced_; }
    // Where the device's actions and variable queries go from now on.
    void set_hooks(ServiceHooks &hooks) { hooks_ = &hooks; }
    // Whether `fetched` is this device as offered: the same description and
    // SCPDs, so the GUPnP objects can go on serving it.
    bool offers(const FetchedDevice &fetched) const;

    struct Slot {
        OfferedDevice *owner;
        std::size_t index;
    };

private:
    // The device on one context.
    struct Offer {
        NetworkContext *on;
        GUPnPRootDevice *root = nullptr;
        std::vector<GUPnPService *> services;  // by service index
        std::string location, hosted_path;
    };

    OfferedDevice(Network &network, unsigned prefix, FetchedDevice fetched, ServiceHooks &hooks);
    bool write_files(std::string &error);
    bool start(Offer &offer, std::string &error);
    bool attach_services(Offer &offer, std::string &error);
    void introspected();
    void take_down(Offer &offer);
    std::string control_path(std::size_t service) const;
    std::string event_path(std::size_t service) const;
    void set_config_id();

    Network &network_;
    unsigned prefix_;
    FetchedDevice fetched_;
    ServiceHooks *hooks_;
    std::vector<Offer> offers_;
    std::vector<std::unique_ptr<Slot>> slots_;  // by service index
    std::function<void()> ready_;
    std::size_t introspecting_ = 0;
    unsigned idle_ = 0;
    GCancellable *cancellable_ = nullptr;
    bool paths_added_ = false;
    bool announced_ = false;

    friend struct OfferedDeviceCallbacks;
};

}  // namespace upnpd_host
