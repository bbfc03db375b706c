// The offers of devices that their application removed or left with, kept
// for a while: the restart recipe removes and registers a device again,
// and a crashed application comes back. Its GUPnP root device stays on
// offer with its URLs and its services' subscriptions (GUPnP drops them
// once a root device is unavailable, so no byebye goes out meanwhile), and
// the same application offering the same description again takes it back:
// subscribers keep their SIDs and get the next events, and the actions that
// came meanwhile go to the application then. Once the hold ends they fail,
// byebye goes out and the URLs lead nowhere.
#pragma once

#include "offered_device.h"
#include "secure_settings.h"
#include "udn_owners.h"
#include "variable_store.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace upnpd_host {

// What a held offer answers with: the values its subscribers last heard
// of, and the actions that wait for the application's return.
struct HeldState : ServiceHooks {
    static constexpr std::size_t kMaxWaiting = 64;

    const OfferedDevice *offer = nullptr;
    mirqtools::VariableStore variables;
    mirqtools::SecureSettings secure;
    std::vector<std::pair<std::size_t, GUPnPServiceAction *>> waiting;  // service index, action

    void action_invoked(std::size_t service, GUPnPServiceAction *action) override;
    std::optional<std::string> reported_value(std::size_t service, const std::string &variable) override;
    // Answers every waiting action with Action Failed.
    void fail_waiting();
};

class HeldOffers {
public:
    static constexpr unsigned kHoldSeconds = 5;

    struct Held {
        Application owner;
        std::string app, id;  // for the log
        std::unique_ptr<OfferedDevice> offer;
        std::unique_ptr<HeldState> state;
        unsigned timer = 0;
    };

    // `ended` runs for each offer whose hold ends without its return, and why.
    using Ended = std::function<void(const Held &held, const char *why)>;
    explicit HeldOffers(Ended ended) : ended_(std::move(ended)) {}
    ~HeldOffers();
    HeldOffers(const HeldOffers &) = delete;
    HeldOffers &operator=(const HeldOffers &) = delete;

    // Holds an offer that is alive, `state` filled but for `offer`.
    void hold(Held held);
    // The held offer of the UDN `fetched` describes when `owner` offers the
    // same description again; nullopt otherwise. A held offer of that UDN
    // that differs ends here.
    std::optional<Held> take(const Application &owner, const FetchedDevice &fetched);
    void clear();

private:
    void end(std::map<std::string, Held>::iterator it, const char *why);

    Ended ended_;
    std::map<std::string, Held> held_;  // by UDN
};

}  // namespace upnpd_host
