// upnpd-host: the UPnP daemon's network side on a PC. Applications register
// through the daemon's control socket as with the device's own upnpd; GUPnP
// offers their devices to control points on one network interface.
#include "connections.h"
#include "console.h"
#include "daemon.h"
#include "host_socket.h"
#include "http_rules.h"
#include "notify_timeout.h"
#include "privileges.h"
#include "request_limits.h"
#include "search_limit.h"
#include "wire.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <glib-unix.h>
#include <libgupnp/gupnp.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: upnpd-host [options]\n"
    "Binds the UPnP daemon's control socket /var/tmp/me_upnpd.ctl and offers the\n"
    "applications' devices to UPnP control points through GUPnP: SSDP, description,\n"
    "SOAP control and GENA events (UPnP 1.1). A device is offered once its\n"
    "application sent the info text description=URL of its published device\n"
    "description. Every event is printed on standard output, one line each.\n"
    "\n"
    "  --interface NAME  the network interface to offer devices on (default lo;\n"
    "                    any other only when named here)\n"
    "  --port N          the HTTP port of description, control and events\n"
    "                    (default 0: a free one)\n"
    "  --ipv6            offer the devices over IPv6 too (beside IPv4)\n"
    "  --user NAME       bind the socket and the ports, then run as this user\n"
    "  --json            print events as JSON lines\n"
    "  --version         print the version\n"
    "  --help            this text\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the socket, the interface or\n"
    "the user cannot be used (for example because a daemon runs), 2 for a usage\n"
    "error.\n";

// How often the applications' sockets are checked: a process that ended
// leaves no event to wait for. The daemon's only wake-up while idle.
constexpr guint kCheckSeconds = 1;
// A cap for one dispatch of the socket's source. What is left in the socket keeps it readable, so
// the source fires again, and signals, timers and HTTP get their turn in between.
constexpr int kDatagramsPerPass = 64;

// The defaults stand for options not given: port 0 leaves the choice of port open, and an empty
// user means that serve() does not switch users.
struct Options {
    std::string interface = "lo";
    unsigned port = 0;
    std::string user;
    bool ipv6 = false;
    bool json = false;
};

// Returns the exit status itself, 2; parse() adds the 1 that its own return value needs.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "upnpd-host: %s\n(see upnpd-host --help)\n", message.c_str());
    return 2;
}

// 0: run; otherwise the exit status (+1, so that 0 can mean "run").
int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            // 1 stands for exit status 0 here: main() takes the 1 off again.
            return 1;
        }
        if (arg == "--version") {
            std::printf("upnpd-host %s\n", MIRQ_VERSION);
            return 1;
        }
        if (arg == "--json") {
            o.json = true;
            continue;
        }
        if (arg == "--ipv6") {
            o.ipv6 = true;
            continue;
        }
        // The options left from here on take a value. An unknown name is refused before the value
        // is looked for, so an unknown last argument is reported as unknown and not as lacking a
        // value.
        if (arg != "--interface" && arg != "--port" && arg != "--user")
            return usage_error("unknown option " + mirqtools::wire::show(arg, 60)) + 1;
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value") + 1;
        // The next argument is taken as it stands, even when it begins with dashes, and ++i keeps
        // the loop from reading it as an option.
        std::string value = argv[++i];
        if (arg == "--interface") {
            // Linux interface names hold at most 15 characters, 16 with the terminating null.
            if (value.empty() || value.size() > 15) return usage_error("--interface needs an interface name") + 1;
            o.interface = value;
            continue;
        }
        if (arg == "--user") {
            if (value.empty()) return usage_error("--user needs a user name") + 1;
            o.user = value;
            continue;
        }
        // --port is the one name that can get here.
        auto port = mirqtools::wire::parse_u32(value);
        if (!port || *port > 65535) return usage_error("--port needs a number from 0 to 65535") + 1;
        o.port = *port;
    }
    return 0;
}

// What the main loop's callbacks work on. The pointers are borrowed from serve(), which removes
// the sources before any of the three objects goes.
struct Loop {
    GMainLoop *loop;
    upnpd_host::HostSocket *socket;
    upnpd_host::Daemon *daemon;
};

// The source stays installed after the signal, because serve() removes its sources by id and GLib
// complains about an id that is already gone.
gboolean on_stop(gpointer data) {
    g_main_loop_quit(static_cast<Loop *>(data)->loop);
    return G_SOURCE_CONTINUE;
}

// Hands waiting datagrams to the daemon one at a time, reusing one buffer object, until receive()
// gives false or the pass is used up.
gboolean on_datagram(gint, GIOCondition, gpointer data) {
    auto *l = static_cast<Loop *>(data);
    upnpd_host::HostSocket::Datagram d;
    for (int i = 0; i < kDatagramsPerPass && l->socket->receive(d); ++i) l->daemon->receive(d);
    return G_SOURCE_CONTINUE;
}

gboolean on_check(gpointer data) {
    static_cast<Loop *>(data)->daemon->check_applications();
    return G_SOURCE_CONTINUE;
}

// One attempt at a context for one address family. The caller owns the context returned; on null,
// `error` says why.
GUPnPContext *try_context(const Options &o, GSocketFamily family, std::string &error) {
    GError *err = nullptr;
    auto *context = static_cast<GUPnPContext *>(g_initable_new(GUPNP_TYPE_CONTEXT, nullptr, &err, "interface",
                                                               o.interface.c_str(), "port", o.port, "address-family",
                                                               family, "uda-version", GSSDP_UDA_VERSION_1_1, nullptr));
    const std::string what = "interface " + o.interface + (family == G_SOCKET_FAMILY_IPV6 ? " (IPv6)" : "");
    if (!context) error = what + ": " + (err ? err->message : "not usable");
    g_clear_error(&err);
    // Asking for the server now turns a port that cannot be bound into a failed start.
    // g_clear_object also sets `context` to null, which is how the caller learns of it.
    if (context && !gupnp_context_get_server(context)) {
        error = what + ": the HTTP port " + std::to_string(o.port) + " cannot be bound";
        g_clear_object(&context);
    }
    return context;
}

GUPnPContext *make_context(const Options &o, GSocketFamily family, std::string &error) {
    // With port 0, GUPnP binds its HTTP server to the port number the
    // kernel gave its SSDP socket, which TCP may have in use: another try
    // gets another number.
    GUPnPContext *context = try_context(o, family, error);
    // With port 0 this makes up to 11 attempts in all, and `error` keeps the message of the last
    // failed one. A port named by the user is tried once, since the same number would be asked for
    // again.
    for (int i = 0; !context && o.port == 0 && i < 10; ++i) context = try_context(o, family, error);
    if (context) {
        // BOOTID.UPNP.ORG grows with every start of the daemon.
        gssdp_client_set_boot_id(GSSDP_CLIENT(context),
                                 static_cast<gint32>((g_get_real_time() / G_USEC_PER_SEC) & G_MAXINT32));
    }
    return context;
}

// Every check the LAN's requests pass before GUPnP sees them; the HTTP
// rules, GENA's among them, are asked in their table's order.
void guard(GUPnPContext *context, const upnpd_host::Network &network) {
    upnpd_host::limit_searches(GSSDP_CLIENT(context), network.answers);
    upnpd_host::limit_connections(gupnp_context_get_server(context));
    upnpd_host::limit_requests(gupnp_context_get_server(context));
    upnpd_host::apply_http_rules(context, network.paths);
}

// Holds the one reference serve() has to each context, so that its early returns release those
// made so far.
struct Contexts {
    std::vector<GUPnPContext *> all;
    ~Contexts() {
        for (GUPnPContext *c : all) g_object_unref(c);
    }
};

int fail(const std::string &error) {
    std::fprintf(stderr, "upnpd-host: %s\n", error.c_str());
    return 1;
}

// Runs the daemon from start to stop and returns the exit status. The order matters: socket and
// ports are bound first, then the guards are set, then the user is switched, and the folder is
// made as that user.
int serve(const Options &o) {
    upnpd_host::HostSocket socket;
    std::string error;
    if (!socket.open(error)) return fail(error);
    Contexts contexts;
    // IPv4 goes first because OfferedDevice::location() reports the address on the first context.
    for (GSocketFamily family : {G_SOCKET_FAMILY_IPV4, G_SOCKET_FAMILY_IPV6}) {
        if (family == G_SOCKET_FAMILY_IPV6 && !o.ipv6) continue;
        GUPnPContext *context = make_context(o, family, error);
        if (!context) return fail(error);
        contexts.all.push_back(context);
    }
    upnpd_host::bound_client_requests();
    upnpd_host::Network network;
    // The list is complete before a device exists: each offer keeps a pointer to its element,
    // which a later push_back could move.
    for (GUPnPContext *c : contexts.all) network.contexts.push_back({c, false});
    // The guards are in place before the main loop runs, so no request is dispatched ahead of
    // them.
    for (GUPnPContext *c : contexts.all) guard(c, network);
    if (!o.user.empty() && !upnpd_host::become_user(o.user, error)) return fail(error);
    // Made after the switch: the daemon writes into it.
    char *folder = g_dir_make_tmp("upnpd-host-XXXXXX", nullptr);
    if (!folder) return fail("no temporary folder for the descriptions");
    network.folder = folder;
    // A null proxy resolver makes the session connect directly, whatever proxy the system has set;
    // the second nullptr ends the property list.
    SoupSession *session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
    upnpd_host::Console console(o.json);
    int status = 0;
    {
        // The inner block ends the daemon's life before the session is released and the folder
        // deleted, as it was given both.
        upnpd_host::Daemon daemon(socket, console, network, session);
        GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
        Loop l{loop, &socket, &daemon};
        guint sources[] = {g_unix_signal_add(SIGINT, on_stop, &l), g_unix_signal_add(SIGTERM, on_stop, &l),
                           g_unix_fd_add(socket.fd(), G_IO_IN, on_datagram, &l),
                           g_timeout_add_seconds(kCheckSeconds, on_check, &l)};
        std::string where;
        for (GUPnPContext *c : contexts.all)
            where += (where.empty() ? "" : ", ") + std::string(gssdp_client_get_host_ip(GSSDP_CLIENT(c))) + " port " +
                     std::to_string(gupnp_context_get_port(c));
        std::printf("upnpd-host: listening on %s, UPnP on %s (%s)\n", mirqtools::wire::kDaemonPath, o.interface.c_str(),
                    where.c_str());
        // Blocks here until on_stop() quits the loop.
        g_main_loop_run(loop);
        daemon.shutdown();
        // The sources hold the address of `l`, so they go before it does.
        for (guint s : sources) g_source_remove(s);
        g_main_loop_unref(loop);
    }
    std::printf("upnpd-host: stopped\n");
    g_object_unref(session);
    std::error_code ec;
    // The error code overload does not throw; a folder that cannot be deleted leaves the exit
    // status as it is.
    std::filesystem::remove_all(folder, ec);
    g_free(folder);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // Takes the 1 off again: --help gives 1 and exits with 0, a usage error gives 3 and exits with
    // 2.
    if (int done = parse(argc, argv, o)) return done - 1;
    // Writing to a connection or pipe whose reader has gone then fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Line buffering lets a reader behind a pipe or a file see an event as soon as its line is
    // complete.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return serve(o);
}
