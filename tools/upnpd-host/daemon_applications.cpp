// The applications' life as the daemon sees it: a device removed, an
// application whose socket is gone, the daemon's stop.
#include "daemon.h"

#include "daemon_socket.h"
#include "upnp_errors.h"

namespace upnpd_host {

void Daemon::forget(const DeviceKey &key) {
    auto it = devices_.find(key);
    if (it == devices_.end()) return;
    // The fetch's callback must not run for a device that is erased two lines below.
    if (it->second->fetch) it->second->fetch->cancel();
    release(*it->second, "removed");
    devices_.erase(it);
}

void Daemon::vanished(const std::string &app_path) {
    socket_.forget(app_path);
    // The keys are copied first because forget() erases from devices_, which would break an
    // iteration over it.
    std::vector<DeviceKey> gone;
    for (const auto &[key, d] : devices_)
        if (key.app_path == app_path) gone.push_back(key);
    for (const DeviceKey &key : gone) {
        HostDevice &d = *devices_.at(key);
        // Released before forget() so that the log gives this reason. The release leaves d.offered
        // empty, so the one inside forget() finds nothing to hold or withdraw.
        release(d, "the application is gone");
        emit("vanished", &d, Value::object(), "the application's socket " + app_path + " is gone");
        forget(key);
    }
}

void Daemon::check_applications() {
    std::vector<std::string> paths;
    for (const auto &[key, d] : devices_)
        if (paths.empty() || paths.back() != key.app_path) paths.push_back(key.app_path);
    // A second pass, since vanished() erases devices.
    for (const std::string &p : paths)
        if (!mirqtools::datagram_socket_alive(p)) vanished(p);
}

void Daemon::shutdown() {
    while (!actions_.empty()) finish_action(actions_.begin()->first, kActionFailed, "the daemon stops");
    for (auto &[key, d] : devices_) {
        if (d->fetch) d->fetch->cancel();
        // Not release(): the byebye goes out now, without a hold that would outlive the daemon's
        // work.
        withdraw(*d, "the daemon stops");
    }
    devices_.clear();
    held_.clear();
}

}  // namespace upnpd_host
