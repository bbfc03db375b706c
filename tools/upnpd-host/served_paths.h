// The control and event paths of the services on offer now, so that a
// request for any other path gets the answer of a path that leads nowhere
// (404 to a control request, 412 to a subscription) instead of GUPnP's
// 501 from the folder it serves at "/".
#pragma once

#include <map>
#include <set>
#include <string>

namespace upnpd_host {

class ServedPaths {
public:
    void add(const std::string &control, const std::string &event);
    void remove(const std::string &control, const std::string &event);
    bool control(const std::string &path) const { return control_.contains(path); }
    bool event(const std::string &path) const { return event_.contains(path); }
    // Which offer of an event path this is (0: not offered): what was
    // subscribed under an earlier one is gone with its service.
    unsigned offer_of(const std::string &event_path) const;

    // A withdrawn service whose GUPnP object lives on a moment longer (a
    // read of its SCPD still under way) takes its server handlers down only
    // when it goes: until then its paths must not be offered again.
    void linger(const std::string &path) { ++lingering_[path]; }
    void gone(const std::string &path);
    bool lingering(const std::string &path) const { return lingering_.contains(path); }

private:
    std::set<std::string> control_;
    std::map<std::string, unsigned> event_;  // path -> its offer
    unsigned offers_ = 0;
    std::map<std::string, unsigned> lingering_;
};

}  // namespace upnpd_host
