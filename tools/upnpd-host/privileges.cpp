#include "privileges.h"

#include "wire.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace upnpd_host {

bool become_user(const std::string &name, std::string &error) {
    errno = 0;
    struct passwd *pw = getpwnam(name.c_str());
    if (!pw) {
        error = "--user " + name + ": " + (errno ? std::strerror(errno) : "no such user");
        return false;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The socket file is the daemon's to remove when it stops.
    if (chown(mirqtools::wire::kDaemonPath, uid, gid) != 0 || initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0) {
        error = "--user " + name + ": " + std::strerror(errno);
        return false;
    }
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        error = "--user " + name + ": the daemon could become root again";
        return false;
    }
    return true;
}

}  // namespace upnpd_host
