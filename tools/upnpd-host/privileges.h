// --user NAME: the daemon binds its socket and its ports with the rights
// it was started with, then runs as this user (its groups, no way back).
#pragma once

#include <string>

namespace upnpd_host {

// False with `error` set when the user is unknown or the switch fails.
bool become_user(const std::string &name, std::string &error);

}  // namespace upnpd_host
