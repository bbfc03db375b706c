// Round trips over the control channel, each beside the raw datagram
// ping-pong of the same sizes: state variables against an answering daemon in
// this process, and an action from the daemon to the callback and back.
//
// Each pair is named "<ref|lib>/<case>/<size>"; with N threads, each thread
// keeps one request outstanding, so latency = N / items_per_second.
#include "answering_daemon.h"
#include "upnpapi.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::kDeviceId;
using bench::kDeviceIdEscaped;
using bench::kSequence;
using bench::kService;
using bench::kServiceEscaped;
using bench::kVariable;

const std::vector<int> kThreads = {1, 4, 16};

// Both are set in main before the benchmarks run, as the benchmark functions are handed only their
// state and sizes.
bench::AnsweringDaemon *daemon_ = nullptr;
UpnpapiDevice *device_ = nullptr;

using bench::address_of;

// Datagram sizes as the library and the daemon put them on the wire:
// marker, text, NUL.
std::size_t wire(const std::string &text) { return text.size() + 2; }
// The same in every thread, so averaged rather than summed.
benchmark::Counter per_thread(std::size_t bytes) {
    // With 4 threads that each report 84 bytes, the counter shows 84, not 336.
    return benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}
std::string framed(const std::string &text) {
    std::string datagram(1, '\x80');
    datagram += text;
    datagram += '\0';
    return datagram;
}

// Built only to be measured; the library composes what it really sends. For `v` = 16 the text has
// 82 characters, so wire() gives 84 bytes, and the matching reply comes to 36.
std::string setvar_request(std::size_t v) {
    return std::string("SETVAR:") + kDeviceIdEscaped + ':' + kSequence + ':' + kServiceEscaped + ':' + kVariable + ':' +
           std::string(v, 'x');
}
std::string setvar_reply() { return std::string("SETVAR_RESP:") + kDeviceIdEscaped + ':' + kSequence + ":0"; }
std::string getvar_request() {
    return std::string("GETVAR:") + kDeviceIdEscaped + ':' + kSequence + ':' + kServiceEscaped + ':' + kVariable;
}
// Has the form answer_for gives a GETVAR reply, so the two must change together or the reference
// echoes the wrong size.
std::string getvar_reply(std::size_t v) {
    return std::string("GETVAR_RESP:") + kDeviceIdEscaped + ':' + kSequence + ":0:" + kServiceEscaped + ':' +
           kVariable + ':' + std::string(v, 'v');
}
std::string action_request(const std::string &reqno, std::size_t a) {
    return std::string("ACTION:") + kDeviceIdEscaped + ':' + reqno +
           ":192.168.1.2:0:uuid\\:peer:0:SetValue:" + kVariable + ':' + std::string(a, 'a');
}
// BM_Action compares this with the received datagram byte for byte, so it must match the library's
// answer exactly, not just in length.
std::string action_reply(const std::string &reqno) {
    return std::string("ACTION_RESP:") + kDeviceIdEscaped + ':' + reqno + ":0";
}

// The reference peer: answers each datagram with as many bytes as its first
// four bytes ask for.
class EchoServer {
public:
    static constexpr const char *kPath = "/var/tmp/me_benchecho.ctl";

    EchoServer() : fd_(bench::bind_datagram(kPath)) {
        // Without a socket no thread is started; ok() then reports false and the destructor has
        // nothing to join or remove.
        if (fd_ < 0) return;
        timeval timeout{0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        thread_ = std::thread([this] { loop(); });
    }
    ~EchoServer() {
        stop_ = true;
        // Joined before the close, so that the loop does not read from a closed descriptor. The
        // receive timeout lets it notice the flag.
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            close(fd_);
            unlink(kPath);
        }
    }
    bool ok() const { return fd_ >= 0; }

private:
    void loop() {
        std::vector<unsigned char> in(bench::kMaxDatagram + 1), out(bench::kMaxDatagram, 'r');
        while (!stop_.load(std::memory_order_relaxed)) {
            sockaddr_un from{};
            socklen_t from_length = sizeof from;
            ssize_t n = recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
            // Catches the -1 of a timeout as well as datagrams too short to hold the wanted size.
            if (n < 4) continue;
            uint32_t size;
            std::memcpy(&size, in.data(), sizeof size);
            // Keeps the send within `out`: a wish for 9000 bytes is answered with 8192.
            if (size > out.size()) size = static_cast<uint32_t>(out.size());
            sendto(fd_, out.data(), size, 0, reinterpret_cast<sockaddr *>(&from), from_length);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_PingPong(benchmark::State &state, std::size_t request_size, std::size_t reply_size) {
    // Each thread needs a path of its own, both to bind and to get its own replies: thread 2 uses
    // /var/tmp/me_benchpp2.ctl.
    const std::string path = bench::socket_path("benchpp" + std::to_string(state.thread_index()));
    int fd = bench::bind_datagram(path);
    if (fd < 0) {
        state.SkipWithError("cannot bind the client socket");
        return;
    }
    const sockaddr_un server = address_of(EchoServer::kPath);
    std::vector<unsigned char> request(request_size, 'q'), reply(bench::kMaxDatagram + 1);
    const uint32_t want = static_cast<uint32_t>(reply_size);
    // The wanted reply size overwrites the first four bytes, so `request_size` must be at least 4.
    std::memcpy(request.data(), &want, sizeof want);
    for (auto _ : state) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&server), sizeof server);
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        if (n != static_cast<ssize_t>(reply_size)) {
            state.SkipWithError("short echo");
            break;
        }
    }
    // Reached after a failed echo too, since the break leaves only the loop.
    close(fd);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
    state.counters["req_bytes"] = per_thread(request_size);
    state.counters["resp_bytes"] = per_thread(reply_size);
}

void BM_SetVar(benchmark::State &state, std::size_t value_size) {
    const std::string value(value_size, 'x');
    for (auto _ : state) {
        int rc = UpnpapiSetVar(device_, kService, kVariable, value.c_str());
        if (rc != UPNPAPI_OK) {
            state.SkipWithError(("UpnpapiSetVar returned " + std::to_string(rc)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Computed from rebuilt texts, not observed; the real size differs if the library's sequence
    // number is not six digits wide.
    state.counters["req_bytes"] = per_thread(wire(setvar_request(value_size)));
    state.counters["resp_bytes"] = per_thread(wire(setvar_reply()));
}

void BM_GetVar(benchmark::State &state, std::size_t value_size) {
    // One thread sets the size for all. The start of the loop below is a barrier, so no thread
    // sends a request before it is set.
    if (state.thread_index() == 0) daemon_->set_value_size(value_size);
    std::vector<char> value(bench::kMaxDatagram);
    for (auto _ : state) {
        int rc = UpnpapiGetVar(device_, kService, kVariable, value.data(), static_cast<uint32_t>(value.size()));
        // The length check proves that the whole value arrived. It can fail with `rc` still
        // UPNPAPI_OK, in which case the message shows that code.
        if (rc != UPNPAPI_OK || std::strlen(value.data()) != value_size) {
            state.SkipWithError(("UpnpapiGetVar returned " + std::to_string(rc)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["req_bytes"] = per_thread(wire(getvar_request()));
    state.counters["resp_bytes"] = per_thread(wire(getvar_reply(value_size)));
}

// Returns 0 when the action arrived with its arguments, as BM_Action accepts only an answer with
// code 0.
int32_t on_action(void *, UpnpapiDevice *, const char *, const char *, const char *, const char *action, int,
                  ActionArg *args) {
    return action && args ? 0 : 1;
}

// This thread takes the daemon's socket: it sends the action and waits for
// the callback's answer.
void BM_Action(benchmark::State &state, std::size_t arg_size) {
    // Otherwise the daemon's loop would read from the same socket and could swallow the callback's
    // answer.
    daemon_->pause();
    const int fd = daemon_->fd();
    const sockaddr_un app = address_of(bench::socket_path(bench::kAppName));
    std::vector<unsigned char> reply(bench::kMaxDatagram + 1);
    // Starts afresh on each call. The first number sent is 1000001, and the width stays at seven
    // digits up to 9999999, so the byte counters below hold.
    uint32_t reqno = 1000000;
    for (auto _ : state) {
        const std::string number = std::to_string(++reqno);
        const std::string request = framed(action_request(number, arg_size));
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&app), sizeof app);
        const std::string expected = framed(action_reply(number));
        bool answered = false;
        // The timeout set by AnsweringDaemon applies here as well, so 60 silent tries take about 3
        // s. A datagram that does not match is dropped and uses up a try.
        for (int tries = 0; tries < 60 && !answered; ++tries) {  // 50 ms each
            ssize_t n = recv(fd, reply.data(), reply.size(), 0);
            if (n <= 0) continue;
            answered = static_cast<std::size_t>(n) == expected.size() &&
                       std::memcmp(reply.data(), expected.data(), expected.size()) == 0;
        }
        if (!answered) {
            state.SkipWithError("no ACTION_RESP with code 0");
            break;
        }
    }
    // Done after a failure too, so that the library's later requests find the daemon answering
    // again.
    daemon_->start();
    state.SetItemsProcessed(state.iterations());
    state.counters["req_bytes"] = per_thread(wire(action_request("1000001", arg_size)));
    state.counters["resp_bytes"] = per_thread(wire(action_reply("1000001")));
}

// Registers both sides with the same sizes and thread counts. For "getvar" and 16 the names are
// ref/getvar/16 and lib/getvar/16, with 67 bytes out and 91 back. Real time is used because the
// threads spend much of a round trip waiting, which CPU time would not show.
void register_pair(const std::string &name, std::size_t size, std::size_t request, std::size_t reply,
                   void (*lib)(benchmark::State &, std::size_t), const std::vector<int> &threads) {
    const std::string suffix = "/" + name + "/" + std::to_string(size);
    for (int t : threads) {
        benchmark::RegisterBenchmark(("ref" + suffix).c_str(), BM_PingPong, request, reply)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark(("lib" + suffix).c_str(), lib, size)->Threads(t)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Both peers are locals, so every return from here on stops their threads and removes the
    // socket files they bound.
    EchoServer echo;
    bench::AnsweringDaemon daemon;
    if (!echo.ok() || !daemon.ok()) {
        std::fprintf(stderr, "cannot bind %s or %s: %s (is a daemon running?)\n", EchoServer::kPath, bench::kDaemonPath,
                     std::strerror(errno));
        return 1;
    }
    daemon_ = &daemon;
    // Must run before the library is started, whose requests need an answer.
    daemon.start();
    if (UpnpapiInit(bench::kAppName) != UPNPAPI_OK ||
        UpnpapiAddDevice(kDeviceId, "urn:schemas-upnp-org:device:Bench:1", nullptr, on_action, nullptr, 0, 0,
                         &device_) != UPNPAPI_OK) {
        std::fprintf(stderr, "cannot start the library against the answering daemon\n");
        UpnpapiDeinit();
        return 1;
    }

    for (std::size_t v : {16, 4096}) {
        register_pair("setvar", v, wire(setvar_request(v)), wire(setvar_reply()), BM_SetVar, kThreads);
        register_pair("getvar", v, wire(getvar_request()), wire(getvar_reply(v)), BM_GetVar, kThreads);
    }
    // One thread only, because BM_Action pauses the one daemon and takes over its socket.
    for (std::size_t a : {16, 1024})
        register_pair("action", a, wire(action_request("1000001", a)), wire(action_reply("1000001")), BM_Action, {1});

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Done while the daemon still answers; it is destroyed only when main returns.
    UpnpapiRemoveDevice(device_);
    UpnpapiDeinit();
    return 0;
}
