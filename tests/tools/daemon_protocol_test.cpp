// One table of requests and the answers to them, run against every daemon:
// the simulator and upnpd-host share the protocol core and must not drift
// apart. Each row checks the reply and the reason the daemon logs.
#include "devkit_process.h"
#include "json.h"
#include "raw_peer.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace devkit_test {
namespace {

namespace wire = mirqtools::wire;

struct DaemonUnderTest {
    const char *name;
    std::vector<std::string> argv;
};

void PrintTo(const DaemonUnderTest &d, std::ostream *os) { *os << d.name; }

std::vector<DaemonUnderTest> daemons() {
    std::vector<DaemonUnderTest> out = {{"simulator", {UPNPD_SIM_PATH, "--json"}}};
#ifdef UPNPD_HOST_PATH
    out.push_back({"host", {UPNPD_HOST_PATH, "--json"}});
#endif
    return out;
}

// A datagram socket at the daemon's path that a process could answer on.
bool daemon_socket_bound() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, wire::kDaemonPath);
    bool bound = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return bound;
}

bool wait_until_bound(DaemonProcess &daemon) {
    for (int i = 0; i < 500 && daemon.running(); ++i) {
        if (daemon_socket_bound()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The reasons of the refusals and drops the daemon logged for this application.
std::vector<std::string> logged_reasons(const std::string &log, const std::string &app) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        auto event = mirqtools::json::parse(line);
        if (!event || !event->is_object() || event->str("app") != app) continue;
        if (event->str("kind") == "refused" || event->str("kind") == "dropped") out.push_back(event->str("reason"));
    }
    return out;
}

std::string framed(const std::string &text) { return wire::frame(text); }

class DaemonProtocol : public testing::TestWithParam<DaemonUnderTest> {};

constexpr const char *kNone = "(none)";

TEST_P(DaemonProtocol, EveryRequestKindGetsTheSameAnswerAndReason) {
    DaemonProcess daemon(GetParam().argv);
    ASSERT_TRUE(wait_until_bound(daemon)) << daemon.log();
    RawPeer peer;
    ASSERT_TRUE(peer.bound());

    // The device strings differ (the host's password is random); their layout does not.
    peer.send(framed("ADDDEV:dev:1:0:text::"));
    std::string registered = peer.receive();
    ASSERT_EQ(registered.rfind("ADDDEV_RESP:dev:1:0:", 0), 0u) << registered;
    EXPECT_EQ(wire::split_raw(registered).size(), 10u) << registered;
    peer.send(framed("SETVAR:dev:2:svc:v:kept"));
    ASSERT_EQ(peer.receive(), "SETVAR_RESP:dev:2:0");

    struct Row {
        const char *what;
        std::string bytes;
        std::string answer;  // kNone: no answer is due
        std::string reason;  // logged with the refusal or drop; empty when accepted
    };
    const std::string over_long = framed("SETVAR:dev:9:svc:v:" + std::string(8200, 'x'));
    const std::string long_id(wire::kMaxIdentifier + 1, 'i');
    const Row rows[] = {
        // Framing: answered, since identifier and sequence number are readable.
        {"wrong marker", "\x7fSETVAR:dev:3:svc:v:x" + std::string(1, '\0'), "SETVAR_RESP:dev:3:1",
         "bad framing: first byte 0x7f, not the marker 0x80"},
        {"no terminating NUL", "\x80SETVAR:dev:4:svc:v:x", "SETVAR_RESP:dev:4:1",
         "bad framing: the text does not end with a NUL byte"},
        {"NUL inside", std::string("\x80SETVAR:dev:5:svc:v:x\0y\0", 24), "SETVAR_RESP:dev:5:1",
         "bad framing: a NUL byte inside the text"},
        {"over-long", over_long, "SETVAR_RESP:dev:9:1",
         "over-long: a datagram of " + std::to_string(over_long.size()) + " bytes, at most 8192 fit"},
        // Fields 1 and 2, shared by every request.
        {"sequence not a number", framed("SETVAR:dev:x5:svc:v:x"), "SETVAR_RESP:dev:x5:1",
         "sequence number \"x5\" is not an unsigned 32-bit decimal"},
        {"empty identifier", framed("SETVAR::6:svc:v:x"), "SETVAR_RESP::6:1", "empty device identifier"},
        {"identifier too long", framed("SETVAR:" + long_id + ":7:svc:v:x"), "SETVAR_RESP:" + long_id + ":7:1",
         "identifier longer than 31 characters"},
        {"unknown device", framed("SETVAR:other:8:svc:v:x"), "SETVAR_RESP:other:8:2",
         "no device other of this application"},
        {"remove an unknown device", framed("REMOVEDEV:other:9"), "REMOVEDEV_RESP:other:9:2",
         "no device other of this application"},
        // Each request kind's own fields; refusals keep the reply's layout.
        {"ADDDEV fields missing", framed("ADDDEV:dev2:10:0"), "ADDDEV_RESP:dev2:10:1::::::",
         "ADDDEV needs fields 1 to 4: identifier, sequence number, registration number, registration text"},
        {"registration number", framed("ADDDEV:dev2:11:x:text"),
         "ADDDEV_RESP:dev2:11:1::::::", "registration number \"x\" is not an unsigned 32-bit decimal"},
        {"SETVAR fields missing", framed("SETVAR:dev:12:svc:v"), "SETVAR_RESP:dev:12:1",
         "SETVAR needs fields 1 to 5: identifier, sequence number, service, variable, value"},
        {"empty variable name", framed("SETVAR:dev:13:svc::x"), "SETVAR_RESP:dev:13:1", "empty variable name"},
        {"GETVAR fields missing", framed("GETVAR:dev:14:svc"),
         "GETVAR_RESP:dev:14:1:::", "GETVAR needs fields 1 to 4: identifier, sequence number, service, variable"},
        {"unknown variable", framed("GETVAR:dev:15:svc:nosuch"), "GETVAR_RESP:dev:15:3:::", "no variable svc nosuch"},
        {"SETINFOP without text", framed("SETINFOP:dev:16"), "SETINFO_RESP:dev:16:1",
         "SETINFOP needs fields 1 to 3: identifier, sequence number, info text"},
        {"SETSECACT without action", framed("SETINFOP:dev:17:SETSECACT:svc::1"), "SETINFO_RESP:dev:17:1",
         "SETSECACT needs a service, a non-empty action and a signed decimal switch"},
        {"SETSECEVENTVAR switch not a number", framed("SETINFOP:dev:18:SETSECEVENTVAR:Status:on"),
         "SETINFO_RESP:dev:18:1", "SETSECEVENTVAR needs a variable and a signed decimal switch"},
        {"SETAUTH without password", framed("SETINFOP:dev:19:SETAUTH:admin"), "SETINFO_RESP:dev:19:1",
         "SETAUTH needs a user name and a password field"},
        // What the library sends in its usual forms.
        {"secure action", framed("SETINFOP:dev:20:SETSECACT:svc:Act:1"), "SETINFO_RESP:dev:20:0", ""},
        {"secure event, keyword in lower case", framed("SETINFOP:dev:21:setseceventvar:Status:-1"),
         "SETINFO_RESP:dev:21:0", ""},
        {"credentials", framed("SETINFOP:dev:22:SETAUTH:admin:secret"), "SETINFO_RESP:dev:22:0", ""},
        {"info text", framed("SETINFOP:dev:23:mode\\:eco"), "SETINFO_RESP:dev:23:0", ""},
        {"lower-case request keyword, state kept", framed("getvar:dev:24:svc:v"), "GETVAR_RESP:dev:24:0:svc:v:kept",
         ""},
        {"no service reads the variable of its service", framed("GETVAR:dev:25::v"), "GETVAR_RESP:dev:25:0::v:kept",
         ""},
        {"no service sets the variable of its service", framed("SETVAR:dev:26::v:new"), "SETVAR_RESP:dev:26:0", ""},
        {"... as its service reads it", framed("GETVAR:dev:27:svc:v"), "GETVAR_RESP:dev:27:0:svc:v:new", ""},
        {"escapes", framed("SETVAR:dev:28:svc:w:a\\:b\\\\c"), "SETVAR_RESP:dev:28:0", ""},
        {"escapes read back", framed("GETVAR:dev:29:svc:w"), "GETVAR_RESP:dev:29:0:svc:w:a\\:b\\\\c", ""},
        // Nothing to answer: dropped with a reason.
        {"unknown keyword", framed("BOGUS:dev:30"), kNone, "unknown keyword \"BOGUS\""},
        {"only the marker", "\x80", kNone, "a datagram of one byte carries no text"},
        {"empty datagram", "", kNone, "empty datagram"},
        {"no sequence number", framed("GETVAR:dev"), kNone,
         "GETVAR without fields 1 and 2 (identifier, sequence number): nothing to answer with"},
        {"action answer to nothing", framed("ACTION_RESP:dev:99:0"), kNone,
         "ACTION_RESP #99 answers no waiting action"},
        {"info answer to nothing", framed("SETINFO_RESP:dev:98:0"), kNone,
         "SETINFO_RESP #98 answers no waiting info message"},
        {"remove", framed("REMOVEDEV:dev:31"), "REMOVEDEV_RESP:dev:31:0", ""},
        {"removed device", framed("GETVAR:dev:32:svc:v"),
         "GETVAR_RESP:dev:32:2:::", "no device dev of this application"},
    };
    std::vector<std::string> reasons;
    for (const Row &row : rows) {
        peer.send(row.bytes);
        EXPECT_EQ(peer.receive(row.answer == kNone ? 300 : 3000), row.answer) << row.what;
        if (!row.reason.empty()) reasons.push_back(row.reason);
    }
    // Every event is logged before the answer to the last request went out.
    EXPECT_EQ(logged_reasons(daemon.log(), "rawpeer"), reasons) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0) << "the daemon did not survive:\n" << daemon.log();
}

// An application's answers to the daemon's own messages that the daemon
// cannot use: each is dropped, and both daemons log the same reason.
TEST_P(DaemonProtocol, MalformedAnswersAreDroppedWithTheSameReason) {
    DaemonProcess daemon(GetParam().argv);
    ASSERT_TRUE(wait_until_bound(daemon)) << daemon.log();
    RawPeer peer;
    ASSERT_TRUE(peer.bound());
    peer.send(framed("ADDDEV:dev:1:0:text::"));
    ASSERT_EQ(peer.receive().rfind("ADDDEV_RESP:dev:1:0:", 0), 0u);

    const std::pair<const char *, const char *> rows[] = {
        {"ACTION_RESP", "ACTION_RESP without identifier, request number and code"},
        {"ACTION_RESP:dev:7", "ACTION_RESP without identifier, request number and code"},
        {"SETINFO_RESP:dev", "SETINFO_RESP without identifier, request number and code"},
        {"ACTION_RESP:dev:x7:0", "ACTION_RESP request number \"x7\" is not an unsigned 32-bit decimal"},
        {"SETINFO_RESP:dev:-1:0", "SETINFO_RESP request number \"-1\" is not an unsigned 32-bit decimal"},
        {"ACTION_RESP:dev:99:zz", "ACTION_RESP #99 answers no waiting action"},
        {"SETINFO_RESP:dev:98:0", "SETINFO_RESP #98 answers no waiting info message"},
    };
    std::vector<std::string> reasons;
    for (const auto &[text, reason] : rows) {
        peer.send(framed(text));
        reasons.emplace_back(reason);
    }
    // A request behind them: answered once every answer before it was handled.
    peer.send(framed("GETVAR:dev:2:svc:none"));
    EXPECT_EQ(peer.receive(), "GETVAR_RESP:dev:2:3:::");
    reasons.emplace_back("no variable svc none");
    EXPECT_EQ(logged_reasons(daemon.log(), "rawpeer"), reasons) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

// A socket of `type` bound at `path`.
int bind_at(const char *path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    return fd;
}

// The daemon's command line with a command socket of its own (`name`), so
// that two simulators can run at once.
std::vector<std::string> argv_of(const DaemonUnderTest &d, const std::string &name) {
    std::vector<std::string> argv = d.argv;
    if (std::string_view(d.name) == "simulator")
        argv.insert(argv.end(), {"--command-socket", "/var/tmp/upnpd-sim-" + name + ".cmd"});
    return argv;
}

// The reply code of an ADDDEV_RESP, or -1 for anything else.
int adddev_code(const std::string &reply) {
    auto fields = wire::split_raw(reply);
    if (fields.size() < 4 || fields[0] != "ADDDEV_RESP") return -1;
    auto code = wire::parse_u32(fields[3]);
    return code ? static_cast<int>(*code) : -1;
}

// Registers devices d0, d1, ... from `peer` until one is refused (at most
// `bound`); the number accepted.
int register_until_refused(RawPeer &peer, int bound) {
    for (int i = 0; i < bound; ++i) {
        const std::string id = "d" + std::to_string(i);
        peer.send(framed("ADDDEV:" + id + ":" + std::to_string(i + 1) + ":0:x::"));
        int code = adddev_code(peer.receive(3000));
        if (code != 0) {
            EXPECT_EQ(code, 4) << "device " << i;
            return i;
        }
    }
    return bound;
}

// One application that registers devices without end fills its own quota,
// not the daemon's table: every other application still registers, until
// all of them together reach the daemon's limit.
TEST_P(DaemonProtocol, OneApplicationCannotCrowdOutTheOthers) {
    DaemonProcess daemon(GetParam().argv);
    ASSERT_TRUE(wait_until_bound(daemon)) << daemon.log();
    RawPeer crowd("crowd");
    const int quota = register_until_refused(crowd, 1000);
    ASSERT_GT(quota, 0);
    ASSERT_LT(quota, 1000) << "no quota per application";
    EXPECT_EQ(logged_reasons(daemon.log(), "crowd"),
              std::vector<std::string>{"too many devices of this application (at most " + std::to_string(quota) + ")"});
    // Registering one of its devices again is no new device.
    crowd.send(framed("ADDDEV:d0:5000:0:again::"));
    EXPECT_EQ(adddev_code(crowd.receive(3000)), 0) << daemon.log();

    // Others fill their quotas until the daemon's table is full.
    std::vector<std::unique_ptr<RawPeer>> others;
    int refused_at = -1;
    for (int app = 0; app < 200 && refused_at < 0; ++app) {
        others.push_back(std::make_unique<RawPeer>("other" + std::to_string(app)));
        int accepted = register_until_refused(*others.back(), quota);
        if (accepted < quota) refused_at = app;
    }
    ASSERT_GT(refused_at, 0) << "the first other application got no device";
    const std::string last = "other" + std::to_string(refused_at);
    const auto reasons = logged_reasons(daemon.log(), last);
    ASSERT_EQ(reasons.size(), 1u) << daemon.log().substr(0, 2000);
    EXPECT_EQ(reasons[0].rfind("too many devices (at most ", 0), 0u) << reasons[0];
    // A device removed makes room again.
    crowd.send(framed("REMOVEDEV:d0:5001"));
    EXPECT_EQ(crowd.receive(3000), "REMOVEDEV_RESP:d0:5001:0");
    others.back()->send(framed("ADDDEV:late:7000:0:x::"));
    EXPECT_EQ(adddev_code(others.back()->receive(3000)), 0);
    EXPECT_EQ(daemon.stop(), 0) << "the daemon did not survive";
}

// A daemon takes over its socket path only when the file is a stale
// socket (a connect is refused): never from a process that still owns it,
// and no other file that happens to be there is removed.
TEST_P(DaemonProtocol, TakesOverOnlyAStaleSocket) {
    enum class Left { DeadSocket, LiveSocket, LiveStreamSocket, RegularFile, LinkToDeadSocket };
    struct Case {
        const char *what;
        Left left;
    };
    const Case cases[] = {
        {"left by a daemon that died", Left::DeadSocket},
        {"a running daemon's", Left::LiveSocket},
        {"a running process's stream socket", Left::LiveStreamSocket},
        {"a regular file", Left::RegularFile},
        {"a symlink to a dead socket", Left::LinkToDeadSocket},
    };
    const std::string elsewhere = std::string(wire::kDaemonPath) + ".elsewhere";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(wire::kDaemonPath);
        unlink(elsewhere.c_str());
        int owner = -1;
        switch (c.left) {
        case Left::DeadSocket: close(bind_at(wire::kDaemonPath, SOCK_DGRAM)); break;
        case Left::LiveSocket: owner = bind_at(wire::kDaemonPath, SOCK_DGRAM); break;
        case Left::LiveStreamSocket:
            owner = bind_at(wire::kDaemonPath, SOCK_STREAM);
            ASSERT_EQ(listen(owner, 1), 0);
            break;
        case Left::RegularFile: {
            int fd = open(wire::kDaemonPath, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
            break;
        }
        case Left::LinkToDeadSocket:
            close(bind_at(elsewhere.c_str(), SOCK_DGRAM));
            ASSERT_EQ(symlink(elsewhere.c_str(), wire::kDaemonPath), 0);
            break;
        }
        struct stat before {};
        ASSERT_EQ(lstat(wire::kDaemonPath, &before), 0);

        DaemonProcess daemon(GetParam().argv);
        if (c.left == Left::DeadSocket) {
            ASSERT_TRUE(wait_until_bound(daemon)) << daemon.log();
            RawPeer peer;
            peer.send(framed("REMOVEDEV:probe:1"));
            EXPECT_EQ(peer.receive(3000), "REMOVEDEV_RESP:probe:1:2") << daemon.log();
            EXPECT_EQ(daemon.stop(), 0) << daemon.log();
        } else {
            auto status = daemon.wait_exit(10000);
            EXPECT_EQ(status, std::optional<int>(1)) << daemon.log();
            struct stat after {};
            EXPECT_EQ(lstat(wire::kDaemonPath, &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the daemon took a path that was not a stale socket";
        }
        if (owner >= 0) close(owner);
    }
    unlink(wire::kDaemonPath);
    unlink(elsewhere.c_str());
}

// A daemon whose socket file was removed while it ran (by hand, or by a
// cleaner of /var/tmp) leaves the path alone at its end: another daemon may
// have bound it meanwhile.
TEST_P(DaemonProtocol, EndingLeavesAPathThatAnotherDaemonBoundSince) {
    DaemonProcess first(GetParam().argv);
    ASSERT_TRUE(wait_until_bound(first)) << first.log();
    ASSERT_EQ(unlink(wire::kDaemonPath), 0);
    DaemonProcess second(argv_of(GetParam(), "second"));
    ASSERT_TRUE(wait_until_bound(second)) << second.log();
    EXPECT_EQ(first.stop(), 0) << first.log();
    RawPeer peer;
    peer.send(framed("REMOVEDEV:probe:1"));
    EXPECT_EQ(peer.receive(3000), "REMOVEDEV_RESP:probe:1:2") << "the first daemon removed the second one's socket";
    EXPECT_EQ(second.stop(), 0) << second.log();
    EXPECT_NE(access(wire::kDaemonPath, F_OK), 0) << "the second daemon left its socket file behind";
}

// Two daemons started at once over a stale socket file: one takes it over
// and serves, the other ends with exit 1. Neither may remove the other's
// fresh socket and run on where no application reaches it.
TEST_P(DaemonProtocol, TwoStartedAtOnceOverAStaleFileLeaveOne) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(wire::kDaemonPath);
        close(bind_at(wire::kDaemonPath, SOCK_DGRAM));
        DaemonProcess a(argv_of(GetParam(), "a")), b(argv_of(GetParam(), "b"));
        for (int i = 0; i < 500 && a.running() && b.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(a.running(), b.running()) << "a:\n" << a.log() << "b:\n" << b.log();
        DaemonProcess &winner = a.running() ? a : b;
        DaemonProcess &loser = a.running() ? b : a;
        EXPECT_EQ(loser.wait_exit(0), std::optional<int>(1)) << loser.log();
        RawPeer peer;
        peer.send(framed("REMOVEDEV:probe:1"));
        EXPECT_EQ(peer.receive(3000), "REMOVEDEV_RESP:probe:1:2") << winner.log();
        EXPECT_EQ(winner.stop(), 0) << winner.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Daemons, DaemonProtocol, testing::ValuesIn(daemons()),
                         [](const testing::TestParamInfo<DaemonUnderTest> &info) { return info.param.name; });

}  // namespace
}  // namespace devkit_test
