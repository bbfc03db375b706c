// Who may offer a UDN: the application that offered it first, for the
// daemon's life. An application is its socket's path and the user who owns
// that socket file, which another user cannot fake; so while an application
// is away (it crashed, it restarts), another one cannot take its UDN, which
// every NOTIFY makes public, and with it the actions of control points.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace upnpd_host {

struct Application {
    std::string path;
    uid_t user = 0;
    // clang-tidy 14 takes the defaulted comparison for a literal 0 to replace.
    auto operator<=>(const Application &) const = default;  // NOLINT(modernize-use-nullptr)
};

// The application whose socket is at `path`, or nullopt when there is none.
std::optional<Application> application_at(const std::string &path);

class UdnOwners {
public:
    // UDNs remembered per application and in all. Beyond them the one
    // claimed longest ago is forgotten: the application's own first, so
    // that one application offering UDN after UDN forgets only its own.
    static constexpr std::size_t kPerApplication = 64;
    static constexpr std::size_t kInAll = 4096;

    // Whether `app` may offer `udn`; the first one to ask becomes its owner.
    bool claim(const std::string &udn, const Application &app);
    // The owner of `udn`, or nullptr.
    const Application *owner(const std::string &udn) const;

private:
    struct Claim {
        Application app;
        std::uint64_t order;  // of its last claim
    };
    void forget_oldest(bool of_app, const Application &app);

    std::map<std::string, Claim> claims_;
    std::uint64_t order_ = 0;
};

}  // namespace upnpd_host
