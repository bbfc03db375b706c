// The daemon user of the platform, taken once per start of the library.
#include "daemon_user.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#ifndef MIRQ_UPNPD_USER
#define MIRQ_UPNPD_USER ""
#endif

namespace {

constexpr const char *kSetting = "MIRQ_UPNPD_USER";
constexpr uid_t kNoUser = static_cast<uid_t>(-1);

// Written by UpnpapiInit before the receiver starts, read by it.
std::atomic<uid_t> daemon_uid{kNoUser};
// The application's own user as of the start: looked up once, not for
// every datagram.
std::atomic<uid_t> own_uid{kNoUser};

bool parse_uid(const char *text, uid_t *uid) {
    if (*text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || value >= kNoUser) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

}  // namespace

bool daemon_user_parse(const char *setting, uid_t *uid) {
    if (!setting || !*setting) return false;
    if (parse_uid(setting, uid)) return true;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry, *found = nullptr;
    if (getpwnam_r(setting, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    *uid = found->pw_uid;
    return true;
}

void daemon_user_load() {
    // Not from the environment of a set-uid program: its caller would name
    // whom it trusts.
    const char *from_environment = secure_getenv(kSetting);
    const char *setting = from_environment && *from_environment ? from_environment : MIRQ_UPNPD_USER;
    uid_t uid = kNoUser;
    if (*setting && !daemon_user_parse(setting, &uid))
        std::fprintf(stderr, "upnpapi: %s=%s names no user; only root and this user are heard as upnpd\n", kSetting,
                     setting);
    daemon_uid.store(uid);
    own_uid.store(geteuid());
}

bool daemon_user_configured(uid_t *uid) {
    const uid_t configured = daemon_uid.load();
    if (configured == kNoUser) return false;
    *uid = configured;
    return true;
}

bool daemon_user_trusted(uid_t uid) {
    return uid == 0 || uid == own_uid.load() || (uid != kNoUser && uid == daemon_uid.load());
}
