// Who may speak as the daemon: root, the application's own user, and the
// daemon user of the platform, which firmware sets where its upnpd runs as
// a service user (the build's MIRQ_UPNPD_USER, or the environment variable
// of that name read when the library starts).
#pragma once

#include <sys/types.h>

// The uid a setting names: a decimal uid or a user name. False for an
// empty or null setting and for a name that is no user.
bool daemon_user_parse(const char *setting, uid_t *uid);
// Takes the daemon user from the environment, else from the build; none
// when neither names a user (a name that is no user is reported on stderr).
// Also takes this process's effective user as it is now.
void daemon_user_load();
// Whether the library has a daemon user beside root and itself, and which.
bool daemon_user_configured(uid_t *uid);
// Root, this process's user (as daemon_user_load found it), or the
// configured daemon user.
bool daemon_user_trusted(uid_t uid);
