// Device descriptions and SCPDs as the application publishes them: what the
// daemon needs of them, and the description rewritten so that GUPnP serves
// it with the daemon's own URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upnpd_host {

struct ScpdArgument {
    std::string name, related;
    bool in = true;
};

struct ScpdAction {
    std::string name;
    std::vector<ScpdArgument> arguments;  // in the SCPD's order
};

struct ScpdVariable {
    std::string name;
    bool evented = false;
};

struct Scpd {
    std::vector<ScpdAction> actions;
    std::vector<ScpdVariable> variables;
    std::string xml;  // as parsed and written back: what control points are served

    const ScpdAction *action(std::string_view name) const;
    bool evented(std::string_view variable) const;
};

// Null with `error` when the text is no SCPD, or declares a DTD.
std::optional<Scpd> parse_scpd(std::string_view xml, std::string &error);

struct ServiceDescription {
    std::string udn;  // of the (root or embedded) device that holds it
    std::string type, id;
    std::string scpd_url;   // absolute, at the application's web server
    std::string local_dir;  // relative directory of its files, "UDN/serviceId" escaped
};

struct Description {
    std::string udn;  // of the root device
    std::string xml;  // rewritten: no URLBase, the daemon's own service URLs
    std::vector<ServiceDescription> services;
};

// Reads a description fetched from `url` and rewrites it to be offered by
// the daemon: URLBase dropped, SCPDURL, controlURL and eventSubURL of each
// service set to /D/S/scpd.xml, /D/S/control and /D/S/event, where D and S
// are its device's UDN and its serviceId as path segments. So the URLs of
// a device that is offered again stay what control points know.
std::optional<Description> rewrite_description(std::string_view xml, const std::string &url, std::string &error);

}  // namespace upnpd_host
