// The control socket and the send path: every datagram leaves through one
// sendmsg of the marker byte and the text.
#include "control_socket.h"

#include "daemon_user.h"
#include "message_text.h"

#include "upnpapi.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

static_assert(sizeof(sockaddr_un) == kSocketAddressLength);
static_assert(sizeof("/var/tmp/me_") - 1 + UPNPAPI_MAX_NAME_LENGTH + sizeof(".ctl") == sizeof(sockaddr_un::sun_path),
              "the longest name's path fills the socket address");

// A send to a daemon that stops reading blocks once its queue is full; a
// daemon busy for a moment must not make requests fail before their wait
// is spent, so a send may take as long as that wait.
constexpr timeval kSendTimeout{kRequestWaitMs / 1000, (kRequestWaitMs % 1000) * 1000};

// The receiver blocks in its receive at most this long, so that it looks
// at its stop request at least once a second even when nothing wakes it.
constexpr time_t kReceiveTimeoutS = 1;

std::mutex socket_mutex;  // guards the slot, never held while sending
std::shared_ptr<ControlSocket> ctl_socket;

// The daemon's socket file is looked at when the library starts, then only
// when a check or a send fails, and at least once per kOwnerTrustedFor, so
// that a socket that another user put there meanwhile is told nothing for
// longer than that. The steady clock is read without a system call.
constexpr std::chrono::seconds kOwnerTrustedFor{1};
using OwnerClock = std::chrono::steady_clock;
// When the file was last found to be a trusted user's socket; 0 while it
// is not (or not yet known to be).
std::atomic<OwnerClock::rep> owner_trusted_since{0};

sockaddr_un socket_address(const char *name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    wire_socket_path(name, address.sun_path);
    return address;
}

const sockaddr_un &daemon_address() {
    static const sockaddr_un address = socket_address("upnpd");
    return address;
}

bool bind_to(int fd, const sockaddr_un &address) {
    return bind(fd, reinterpret_cast<const sockaddr *>(&address), kSocketAddressLength) == 0;
}

// The path is taken over only when it holds a socket file that no live
// socket answers on (the connect is refused); any other file there, and a
// live socket of another type (EPROTOTYPE), is left alone.
bool take_over(int fd, const sockaddr_un &address) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), kSocketAddressLength) == 0 || errno != ECONNREFUSED)
        return false;
    struct stat st;
    if (lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (unlink(address.sun_path) != 0) return false;
    return bind_to(fd, address);
}

// A daemon running as a user of its own must be able to write to our
// socket's file to answer. Anyone may then send; the receiver hears only
// the trusted users.
void open_to_daemon_user(const sockaddr_un &address) {
    uid_t daemon_uid;
    if (daemon_user_configured(&daemon_uid) && daemon_uid != 0 && daemon_uid != geteuid())
        chmod(address.sun_path, 0666);
}

}  // namespace

ControlSocket::~ControlSocket() { close(fd_); }

void wire_socket_path(const char *name, char path[108]) { std::snprintf(path, 108, "/var/tmp/me_%s.ctl", name); }

int control_socket_open(const char *name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return UPNPAPI_ERR_FAILED;
    const sockaddr_un address = socket_address(name);
    // Credentials are asked for only once bound: with them asked for, the
    // connect of a take-over would bind the socket to an abstract name.
    const int pass_credentials = 1;
    const timeval receive_timeout{kReceiveTimeoutS, 0};
    if ((!bind_to(fd, address) && !take_over(fd, address)) ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
        close(fd);
        return UPNPAPI_ERR_FAILED;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    open_to_daemon_user(address);
    daemon_socket_distrust();  // whoever is there now is looked at anew
    auto socket = std::make_shared<ControlSocket>(fd);
    std::lock_guard lock(socket_mutex);
    ctl_socket = std::move(socket);
    return UPNPAPI_OK;
}

void control_socket_close(const char *name) {
    std::shared_ptr<ControlSocket> dropped;
    {
        std::lock_guard lock(socket_mutex);
        dropped = std::move(ctl_socket);
    }
    if (!dropped) return;
    if (name) unlink(socket_address(name).sun_path);
}

std::shared_ptr<ControlSocket> control_socket_current() {
    std::lock_guard lock(socket_mutex);
    return ctl_socket;
}

bool daemon_socket_trusted() {
    const OwnerClock::rep now = OwnerClock::now().time_since_epoch().count();
    const OwnerClock::rep since = owner_trusted_since.load();
    if (since != 0 && now - since < OwnerClock::duration(kOwnerTrustedFor).count()) return true;
    struct stat st;
    const bool trusted =
        lstat(daemon_address().sun_path, &st) == 0 && S_ISSOCK(st.st_mode) && daemon_user_trusted(st.st_uid);
    owner_trusted_since.store(trusted ? now : 0);
    return trusted;
}

void daemon_socket_distrust() { owner_trusted_since.store(0); }

void control_socket_wake(const char *name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const sockaddr_un address = socket_address(name);
    // Never blocks: with a full queue the receiver is awake anyway.
    sendto(fd, nullptr, 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&address), kSocketAddressLength);
    close(fd);
}

int wire_send(const char *msg_text, size_t length) {
    std::shared_ptr<ControlSocket> socket = control_socket_current();
    // A socket that another user put at the daemon's path hears nothing.
    if (!socket || !daemon_socket_trusted()) return UPNPAPI_ERR_SEND;
    unsigned char marker = kMarker;
    iovec pieces[2] = {{&marker, 1}, {const_cast<char *>(msg_text), length}};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_un *>(&daemon_address());
    header.msg_namelen = kSocketAddressLength;
    header.msg_iov = pieces;
    header.msg_iovlen = 2;
    if (sendmsg(socket->fd(), &header, 0) >= 0) return 0;
    // The daemon may have gone and someone else be at its path: the next
    // send looks at the file again.
    daemon_socket_distrust();
    return UPNPAPI_ERR_SEND;
}

int wire_send_answer(const char *msg_text, size_t length) {
    if (length > kMaxMessage) return UPNPAPI_ERR_TOO_LONG;
    return wire_send(msg_text, length);
}
