// upnpd-sim: a stand-in for the UPnP daemon on a development machine.
#include "command_channel.h"
#include "errno_text.h"
#include "server.h"
#include "simulator.h"
#include "wire.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr const char *kUsage =
    "usage: upnpd-sim [options]\n"
    "Binds the UPnP daemon's control socket /var/tmp/me_upnpd.ctl and answers the\n"
    "applications' requests like the daemon would; drive it with upnpctl.\n"
    "Every event is printed on standard output, one line each.\n"
    "\n"
    "  --listen SETTING    web server listen setting handed to applications\n"
    "                      (PORT, HOST:PORT or [V6]:PORT; default 127.0.0.1:0)\n"
    "  --user NAME         default web server user name handed to applications\n"
    "  --password TEXT     default web server password handed to applications\n"
    "  --command-socket P  the socket upnpctl talks to (default /var/tmp/upnpd-sim.cmd)\n"
    "  --json              print events as JSON lines\n"
    "  --help              this text\n"
    "  --version           print the version and end\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the sockets cannot be bound\n"
    "(for example because a daemon runs), 2 for a usage error.\n";

// The device strings must leave room for the rest of the answer.
constexpr std::size_t kMaxSetting = 1024;

// Returns the exit status for a usage error, so that main can print and leave in one statement.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "upnpd-sim: %s\n(see upnpd-sim --help)\n", message.c_str());
    return 2;
}

}  // namespace

// Reads the options, blocks the stop signals, connects the simulator to standard output and then
// lets the server loop until a signal arrives. Options take effect from left to right: --help or
// --version ends the program at once, even if a later option is wrong, while a wrong option before
// it is reported first.
int main(int argc, char **argv) {
    upnpd_sim::Settings settings;
    std::string command_socket = mirqtools::kDefaultCommandSocket;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("upnpd-sim %s\n", MIRQ_VERSION);
            return 0;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }
        // Options with a value differ only in where it goes, so they share the checks below; null
        // means that no such option exists.
        std::string *target = arg == "--listen"           ? &settings.listen
                              : arg == "--user"           ? &settings.user
                              : arg == "--password"       ? &settings.password
                              : arg == "--command-socket" ? &command_socket
                                                          : nullptr;
        if (!target) return usage_error("unknown option " + mirqtools::wire::show(arg, 60));
        // The next argument is taken as it stands, even if it looks like an option: "--user
        // --json" sets the user name to "--json" and leaves JSON output off.
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
        *target = argv[++i];
        if (target->size() > kMaxSetting)
            return usage_error(std::string(arg) + " is longer than " + std::to_string(kMaxSetting) + " characters");
    }
    // The default is not empty, so this catches an explicit empty value. The user name and
    // password may be empty.
    if (settings.listen.empty()) return usage_error("--listen must not be empty");

    // Signals arrive through a descriptor that the poll loop watches.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The signals must be blocked, or their default action would end the process before the
    // descriptor reports them and the sockets would not be removed.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stop_fd < 0) {
        std::fprintf(stderr, "upnpd-sim: signalfd: %s\n", mirqtools::errno_text(errno).c_str());
        return 1;
    }
    // A write to a closed pipe or socket then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Line buffering holds even when the output goes to a pipe or file, so a reader sees each
    // event as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    upnpd_sim::Simulator sim(settings);
    // Set before the server opens, so that the first datagram's events are printed too. `json` is
    // captured by value and is final by now.
    sim.set_event_sink([json](const upnpd_sim::Event &e) {
        std::string text =
            json ? mirqtools::json::dump(upnpd_sim::Simulator::to_json(e)) : upnpd_sim::Simulator::line(e);
        std::printf("%s\n", text.c_str());
    });
    int status = 0;
    {
        // The inner block ends the server, and with it the sockets and their files, before the
        // stop descriptor is closed. The server keeps a reference to `sim`, which must therefore
        // be declared before it.
        upnpd_sim::Server server(sim, command_socket);
        std::string error;
        if (!server.open(error)) {
            std::fprintf(stderr, "upnpd-sim: %s\n", error.c_str());
            status = 1;
        } else {
            std::printf("upnpd-sim: listening on %s, commands on %s, listen setting %s\n", mirqtools::wire::kDaemonPath,
                        command_socket.c_str(), settings.listen.c_str());
            server.run(stop_fd);
            std::printf("upnpd-sim: stopped\n");
        }
    }
    close(stop_fd);
    return status;
}
