// A lean stand-in for the daemon for benchmarks: it answers every request
// at once with code 0 and records nothing, so that what is measured is the
// library's side of the round trip, not the peer's bookkeeping.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace bench {

// The device, service and variable both request benchmarks use, plain and
// in the escaped form the wire carries.
inline constexpr const char *kDeviceId = "uuid:bench-1";
inline constexpr const char *kDeviceIdEscaped = "uuid\\:bench-1";
inline constexpr const char *kService = "urn:upnp-org:serviceId:Bench";
inline constexpr const char *kServiceEscaped = "urn\\:upnp-org\\:serviceId\\:Bench";
inline constexpr const char *kVariable = "Value";
inline constexpr const char *kSequence = "123456";  // a typical width of the number

inline constexpr const char *kDaemonPath = "/var/tmp/me_upnpd.ctl";
inline constexpr const char *kAppName = "bench";
inline constexpr std::size_t kMaxDatagram = 8192;

// The AF_UNIX address of `path`.
sockaddr_un address_of(const std::string &path);

// "/var/tmp/me_<name>.ctl"
std::string socket_path(const std::string &name);

// A datagram socket bound at `path`. A stale socket file is taken over; a
// path on which a live socket answers is refused. -1 on failure (errno set).
int bind_datagram(const std::string &path);

// The answer to one request as the daemon sends it (marker, text, NUL), or
// an empty string for a datagram that needs none. `value_size` characters
// of value go into a GETVAR reply; `listen` is the first device string of an
// ADDDEV reply (already escaped).
std::string answer_for(const unsigned char *datagram, std::size_t length, std::size_t value_size,
                       const std::string &listen);

// The answering loop on a thread of its own, which can be paused so that a
// benchmark may use the daemon's socket itself.
class AnsweringDaemon {
public:
    explicit AnsweringDaemon(std::string listen = "127.0.0.1\\:0");
    ~AnsweringDaemon();
    AnsweringDaemon(const AnsweringDaemon &) = delete;
    AnsweringDaemon &operator=(const AnsweringDaemon &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void set_value_size(std::size_t n) { value_size_.store(n); }
    void start();
    void pause();  // returns once the loop has stopped reading

private:
    void loop();

    std::string listen_;
    int fd_ = -1;
    std::atomic<std::size_t> value_size_{1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The daemon in a child process of its own (so that it does not count in the
// application's resident size). The child ends with its parent. 0 on failure.
pid_t spawn_daemon_process(const std::string &listen = "127.0.0.1\\:0");
void stop_daemon_process(pid_t pid);

// Resident size of this process in KiB, from /proc/self/status.
long resident_kib();

}  // namespace bench
