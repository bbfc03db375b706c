/*
 * Looks the user up, hands over the socket file and then gives up the groups, the group id and the
 * user id. setuid() has to come last, since the steps before it need the rights it drops. Each
 * failure returns false with the reason.
 */
#include "privileges.h"

#include "errno_text.h"
#include "wire.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace upnpd_host {

bool become_user(const std::string &name, std::string &error) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd *pw = nullptr;
    const int found = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &pw);
    if (!pw) {
        error = "--user " + name + ": " + (found != 0 ? mirqtools::errno_text(found) : "no such user");
        return false;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The socket file is the daemon's to remove when it stops.
    if (chown(mirqtools::wire::kDaemonPath, uid, gid) != 0 || initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0) {
        error = "--user " + name + ": " + mirqtools::errno_text(errno);
        return false;
    }
    // Tries to get root back and treats success as an error. The test is skipped for uid 0, where
    // it would always succeed.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        error = "--user " + name + ": the daemon could become root again";
        return false;
    }
    return true;
}

}  // namespace upnpd_host
