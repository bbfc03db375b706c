// Fetching a device's description and the SCPDs it names from the
// application's web server (libsoup, asynchronous on the main loop), all
// within one deadline so that the application's request is answered in time.
#pragma once

#include "description.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _SoupSession SoupSession;

namespace upnpd_host {

// The only host the daemon fetches documents from: the address the
// application's web server is told to listen on (the ADDDEV answer).
constexpr const char *kApplicationHost = "127.0.0.1";

struct FetchedDevice {
    Description description;
    std::vector<Scpd> scpds;  // per service
};

class DescriptionFetch {
public:
    // `error` is empty on success.
    using Done = std::function<void(std::optional<FetchedDevice> device, const std::string &error)>;

    // `done` runs once from the main loop, unless cancel() came first.
    // Null when `url` is no http:// URL at kApplicationHost. Each document
    // is read up to kMaxXmlDocument bytes, redirects are not followed.
    static std::shared_ptr<DescriptionFetch> start(SoupSession *session, const std::string &url, unsigned timeout_ms,
                                                   Done done);
    ~DescriptionFetch();
    void cancel();

    struct State;

private:
    explicit DescriptionFetch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace upnpd_host
