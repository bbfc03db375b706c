// The control socket and the send path: every datagram leaves through one
// sendmsg of the marker byte and the text.
#include "control_socket.h"

#include "daemon_user.h"
#include "message_text.h"

#include "upnpapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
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

std::mutex socket_mutex;  // guards the slot, never held while sending
std::shared_ptr<ControlSocket> ctl_socket;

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

// Whether the file at the daemon's path is a socket itself (no symlink)
// owned by a trusted user; its identity in *st.
bool trusted_daemon_file(struct stat *st) {
    return lstat(daemon_address().sun_path, st) == 0 && S_ISSOCK(st->st_mode) && daemon_user_trusted(st->st_uid);
}

bool connect_to(int fd, const sockaddr_un &address) {
    return connect(fd, reinterpret_cast<const sockaddr *>(&address), kSocketAddressLength) == 0;
}

bool bind_to(int fd, const sockaddr_un &address) {
    return bind(fd, reinterpret_cast<const sockaddr *>(&address), kSocketAddressLength) == 0;
}

// The path is taken over only when it holds a socket file that no live
// socket answers on (the connect is refused); any other file there, and a
// live socket of another type (EPROTOTYPE), is left alone.
bool take_over(int fd, const sockaddr_un &address) {
    if (connect_to(fd, address) || errno != ECONNREFUSED) return false;
    struct stat st;
    if (lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (unlink(address.sun_path) != 0) return false;
    return bind_to(fd, address);
}

// A daemon running as a user of its own must be able to write to our
// socket's file to answer. Anyone may then send until the socket is
// connected to the daemon; the readers hear only the trusted users.
void open_to_daemon_user(const sockaddr_un &address) {
    uid_t daemon_uid;
    if (daemon_user_configured(&daemon_uid) && daemon_uid != 0 && daemon_uid != geteuid())
        chmod(address.sun_path, 0666);
}

}  // namespace

ControlSocket::~ControlSocket() {
    close(fd_);
    close(stop_fd_);
}

void ControlSocket::stop() const {
    const uint64_t one = 1;
    // Never blocks: a counter already this high has woken everyone.
    [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
}

// The file is looked at before and after the connect: the socket connected
// to is the one that passed the check, unless another took its place and
// left again in between, with the same inode.
bool ControlSocket::connect_to_daemon() {
    std::lock_guard lock(connect_mutex_);
    if (connected_.load()) return true;
    struct stat before, after;
    if (!trusted_daemon_file(&before) || !connect_to(fd_, daemon_address())) return false;
    if (!trusted_daemon_file(&after) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
        // Connected to nothing again; should that fail, the socket stays
        // connected to a socket that the next send checks anew.
        const sockaddr nothing{AF_UNSPEC, {}};
        (void)connect(fd_, &nothing, sizeof nothing);
        return false;
    }
    connected_.store(true);
    return true;
}

void wire_socket_path(const char *name, char path[108]) { std::snprintf(path, 108, "/var/tmp/me_%s.ctl", name); }

int control_socket_open(const char *name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return UPNPAPI_ERR_FAILED;
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
        close(fd);
        return UPNPAPI_ERR_FAILED;
    }
    auto socket = std::make_shared<ControlSocket>(fd, stop_fd);
    const sockaddr_un address = socket_address(name);
    // Credentials are asked for only once bound: with them asked for, the
    // connect of a take-over would bind the socket to an abstract name.
    const int pass_credentials = 1;
    if ((!bind_to(fd, address) && !take_over(fd, address)) ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0)
        return UPNPAPI_ERR_FAILED;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    open_to_daemon_user(address);
    // From now on only the daemon is heard; without one, the first send
    // connects.
    socket->connect_to_daemon();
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

int wire_send(const char *msg_text, size_t length) {
    std::shared_ptr<ControlSocket> socket = control_socket_current();
    if (!socket) return UPNPAPI_ERR_SEND;
    unsigned char marker = kMarker;
    iovec pieces[2] = {{&marker, 1}, {const_cast<char *>(msg_text), length}};
    msghdr header{};
    header.msg_iov = pieces;
    header.msg_iovlen = 2;
    // A daemon that has gone refuses the send without taking it; a
    // successor at its path, once it passes the check, gets it instead.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!socket->connected() && !socket->connect_to_daemon()) return UPNPAPI_ERR_SEND;
        if (sendmsg(socket->fd(), &header, MSG_NOSIGNAL) >= 0) return UPNPAPI_OK;
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) return UPNPAPI_ERR_SEND;
        socket->lost_daemon();
    }
    return UPNPAPI_ERR_SEND;
}

int wire_send_answer(const char *msg_text, size_t length) {
    if (length > kMaxMessage) return UPNPAPI_ERR_TOO_LONG;
    return wire_send(msg_text, length);
}
