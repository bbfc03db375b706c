// What an M-SEARCH is answered with: the SSDP resources of the root devices
// available now, as GUPnP makes them (upnp:rootdevice, then for the root and
// each embedded device its UDN, its device type and its services' types),
// matched to a search target as GSSDP matches them, and the bytes of the
// answers GSSDP sends for them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _GRegex GRegex;
typedef struct _GSSDPClient GSSDPClient;
typedef struct _GUPnPDeviceInfo GUPnPDeviceInfo;
typedef struct _GUPnPRootDevice GUPnPRootDevice;

namespace upnpd_host {

class SearchAnswers {
public:
    // Once the root device is available (its resource group answers).
    void add(GUPnPRootDevice *root);
    void remove(GUPnPRootDevice *root);
    // The bytes of every answer `client` sends to a search for `target`
    // (0: the search goes unanswered).
    std::size_t bytes(GSSDPClient *client, const char *target) const;

private:
    struct Resource {
        std::string target, usn;
        unsigned version;
        std::shared_ptr<GRegex> pattern;
    };
    struct Root {
        GSSDPClient *client;
        std::string location;
        std::vector<Resource> resources;
    };
    static void add_device(GUPnPDeviceInfo *device, std::vector<Resource> &resources);

    std::map<GUPnPRootDevice *, Root> roots_;
};

}  // namespace upnpd_host
