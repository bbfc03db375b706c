// The keeper: it watches the daemon, registers the device again when a new
// daemon does not know it, and sends the LastChange changes when they are due.
#include "kit_device.h"

#include "last_change.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace upnpkit {

namespace {

constexpr auto kCheckPeriod = std::chrono::seconds(1);
// The daemon's socket: a new file there is a new daemon, worth a check at once.
constexpr const char *kDaemonFolder = "/var/tmp";
constexpr const char *kDaemonSocket = "me_upnpd.ctl";
constexpr std::size_t kUrlSize = 512;

int first_failure(int earlier, int latest) { return earlier != UPNPAPI_OK ? earlier : latest; }

// True when the daemon's socket file was made anew since the last read.
bool daemon_socket_made(int inotify_fd) {
    alignas(inotify_event) char buffer[4096];
    bool made = false;
    for (;;) {
        ssize_t n = read(inotify_fd, buffer, sizeof buffer);
        if (n <= 0) return made;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            if (e->len > 0 && std::strcmp(e->name, kDaemonSocket) == 0) made = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

// The variable with the shortest value: its GETVAR answer surely fits.
const KeptVariable *check_variable(const Kept &kept) {
    const KeptVariable *best = nullptr;
    for (const KeptVariable &v : kept.variables)
        if (!best || v.value.size() < best->value.size()) best = &v;
    return best;
}

// The daemon restart recipe with what the device kept; caller holds
// handle_lock exclusively and lock.
int replay_locked(UpnpkitDevice *d) {
    if (d->handle) UpnpapiRemoveDevice(d->handle);  // its answer does not matter: the daemon forgot it
    d->handle = nullptr;
    if (int result = register_device(d); result != UPNPAPI_OK) return result;
    UpnpapiDevice *h = d->handle;
    const Kept &k = d->kept;
    int result = UPNPAPI_OK;
    if (d->info_func.load()) result = first_failure(result, UpnpapiSetInfocbFunc(h, info_trampoline));
    for (const KeptVariable &v : k.variables)
        result = first_failure(
            result, UpnpapiSetVar(h, v.service_null ? nullptr : v.service.c_str(), v.name.c_str(), v.value.c_str()));
    for (const auto &lc : d->last_changes) result = first_failure(result, lc->restore_locked(h));
    for (const KeptSecureAction &s : k.secure_actions)
        result = first_failure(result, UpnpapiSwitchActionSecure(h, s.service_null ? nullptr : s.service.c_str(),
                                                                 s.action.c_str(), s.secure));
    for (const KeptSecureEvent &s : k.secure_events)
        result = first_failure(result, UpnpapiSwitchGenaEventSecure(h, s.variable.c_str(), s.secure));
    if (k.credentials)
        result = first_failure(result,
                               UpnpapiSetSecureParam(h, k.credentials->first.c_str(), k.credentials->second.c_str()));
    if (k.url_support) {
        int url = UpnpapiInitURLSupport(k.url_support->user ? k.url_support->user->c_str() : nullptr,
                                        k.url_support->password ? k.url_support->password->c_str() : nullptr,
                                        k.url_support->flags);
        // Still running for another device of the application: the same server.
        if (url != UPNPAPI_ERR_FAILED) result = first_failure(result, url);
    }
    for (const KeptDocument &doc : k.documents)
        result = first_failure(result, UpnpapiSetDataForURL(doc.url.c_str(), doc.data.data(),
                                                            static_cast<std::uint32_t>(doc.data.size()), doc.flags));
    for (const std::string &info : k.infos) result = first_failure(result, UpnpapiSetInfo(h, info.c_str()));
    if (k.description) result = first_failure(result, publish_locked(h, *k.description));
    return result;
}

enum class Verdict { Known, Forgotten };

// A daemon that answers late is waited for; one that is not there is
// waited for too; one that refuses the device has forgotten it. Caller
// holds handle_lock, shared: a slow answer holds up no other request.
Verdict check(UpnpkitDevice *d) {
    if (!d->handle) return Verdict::Forgotten;
    std::optional<KeptVariable> v;
    {
        std::lock_guard<std::mutex> hold(d->lock);
        if (const KeptVariable *shortest = check_variable(d->kept)) v = *shortest;
    }
    if (!v) return Verdict::Known;
    char value[1];
    int result =
        UpnpapiGetVar(d->handle, v->service_null ? nullptr : v->service.c_str(), v->name.c_str(), value, sizeof value);
    return result == UPNPAPI_ERR_FAILED ? Verdict::Forgotten : Verdict::Known;
}

// The builders whose changes are due.
std::vector<UpnpkitLastChange *> due_now(UpnpkitDevice *d) {
    std::vector<UpnpkitLastChange *> out;
    std::lock_guard<std::mutex> hold(d->lock);
    for (const auto &lc : d->last_changes)
        if (auto due = lc->due(); due && *due <= Clock::now()) out.push_back(lc.get());
    return out;
}

int milliseconds_until(Clock::time_point when) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Wake::Wake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake() {
    if (fd_ >= 0) close(fd_);
}

void Wake::fire() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void Wake::drain() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
}

int publish_locked(UpnpapiDevice *handle, const KeptDescription &description) {
    char url[kUrlSize];
    if (int made = UpnpapiCreateFullURL(description.path.c_str(), description.address.c_str(), 0, url, sizeof url);
        made != UPNPAPI_OK)
        return made;
    const std::string info = std::string("description=") + url;
    return UpnpapiSetInfo(handle, info.c_str());
}

void keep(UpnpkitDevice *d) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, kDaemonFolder, IN_CREATE | IN_MOVED_TO) < 0) {
        close(watch);
        watch = -1;
    }
    Clock::time_point next_check = Clock::now() + kCheckPeriod;
    while (!d->stopping) {
        Clock::time_point wake_at = next_check;
        {
            std::lock_guard<std::mutex> hold(d->lock);
            for (const auto &lc : d->last_changes)
                if (auto due = lc->due(); due && *due < wake_at) wake_at = *due;
        }
        pollfd fds[2] = {{d->wake.fd(), POLLIN, 0}, {watch, POLLIN, 0}};
        poll(fds, watch >= 0 ? 2 : 1, milliseconds_until(wake_at));
        if (d->stopping) break;
        if (fds[0].revents) d->wake.drain();
        if (watch >= 0 && fds[1].revents && daemon_socket_made(watch)) next_check = Clock::now();

        bool held;
        {
            std::lock_guard<std::mutex> hold(d->callback_mutex);
            held = d->flush_held = d->callbacks_running > 0;
        }
        if (!held) {
            for (UpnpkitLastChange *lc : due_now(d)) {
                std::shared_lock<std::shared_mutex> use(d->handle_lock);
                lc->flush_locked();
            }
        }
        bool restored = false;
        int result = UPNPAPI_OK;
        if (Clock::now() >= next_check) {
            Verdict verdict;
            {
                std::shared_lock<std::shared_mutex> use(d->handle_lock);
                verdict = d->down ? Verdict::Known : check(d);
            }
            if (verdict == Verdict::Forgotten) {
                std::unique_lock<std::shared_mutex> replace(d->handle_lock);
                std::lock_guard<std::mutex> hold(d->lock);
                // A device-down may have come since the check.
                if (!d->down) {
                    result = replay_locked(d);
                    restored = d->handle != nullptr;
                }
            }
            next_check = Clock::now() + kCheckPeriod;
        }
        if (restored)
            if (UpnpkitRestoredFunc f = d->restored_func.load()) f(d->app_context, d, result);
    }
    if (watch >= 0) close(watch);
}

}  // namespace upnpkit
