// upnpd-sim against the real library, and against datagrams no library sends.
#include "command_channel.h"
#include "devkit_fixture.h"
#include "json.h"
#include "mirqutil.h"
#include "raw_peer.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace devkit_test {
namespace {

using mirqtools::json::Value;

// Full of colons, which also separate the fields of a datagram, so each use passes through the
// escaping.
constexpr const char *kService = "urn:upnp-org:serviceId:Test";

// The one device of the list answer with this identifier, or a null value.
Value device_in_list(const std::string &id) {
    // Null stands both for no usable answer and for no such device, so callers check is_object()
    // before they read fields.
    auto answer = upnpctl_json({"list"});
    if (!answer) return Value();
    for (const Value &d : answer->find("devices")->items())
        if (d.str("id") == id) return d;
    return Value();
}

// Texts with '#', ':' and '\' would be split or altered if one side escaped them differently from
// the other; the empty last entry would be lost if the list were cut at its end.
TEST_F(DevkitTest, RegistrationDataArrivesAsTheApplicationGaveIt) {
    struct stringlist *list = nullptr;
    for (const char *text : {"a#b", "c:d", "e\\f", ""}) ASSERT_EQ(stringlist_append_string(&list, text), 0);
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDeviceEx2("uuid:thing-1", "urn:x:device:Thing:1", "extra text", list, nullptr, nullptr, 0, 0,
                                  &device, 7),
              UPNPAPI_OK);
    // Freed before the comparison, so what is read below is what the simulator kept.
    stringlist_free(&list);

    Value d = device_in_list("uuid:thing-1");
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d.str("app"), kApp);
    const Value *reg = d.find("registration");
    EXPECT_EQ(reg->integer("number"), 7);
    EXPECT_EQ(reg->str("text"), "urn:x:device:Thing:1");
    EXPECT_EQ(reg->str("extra"), "extra text");
    Value::Array expected = {"a#b", "c:d", "e\\f", ""};
    EXPECT_EQ(reg->find("list")->items(), expected);

    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    EXPECT_TRUE(device_in_list("uuid:thing-1").is_null());
}

// Each value makes two round trips, through the library and through upnpctl, so an escaping
// mistake shows up even if the library undoes its own.
TEST_F(DevkitTest, VariablesAreKeptAndReadBackUnchanged) {
    UpnpapiDevice *device = add_device("vars-1");
    const char *values[] = {"plain", "a:b", "back\\slash", "", "ends in \\", "::", "#hash#"};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        ASSERT_EQ(UpnpapiSetVar(device, kService, "Var", value), UPNPAPI_OK);
        // Filled beforehand, so a call that reports success without writing fails, also for the
        // empty value.
        char buf[64] = "untouched";
        ASSERT_EQ(UpnpapiGetVar(device, kService, "Var", buf, sizeof buf), UPNPAPI_OK);
        EXPECT_STREQ(buf, value);
        Outcome run = upnpctl({"getvar", "vars-1", kService, "Var"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, std::string(value) + "\n");
    }
    char buf[64] = "untouched";
    // A failed read leaves the caller's buffer alone. It also creates no entry: the list below
    // still has just one variable.
    EXPECT_EQ(UpnpapiGetVar(device, kService, "Never", buf, sizeof buf), UPNPAPI_ERR_FAILED);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(upnpctl({"getvar", "vars-1", kService, "Never"}).status, 4);

    Value d = device_in_list("vars-1");
    ASSERT_TRUE(d.is_object());
    const Value::Array &vars = d.find("variables")->items();
    ASSERT_EQ(vars.size(), 1u);
    // Seven values under one service and name give one entry with 7 changes, the empty value
    // counted like the others.
    EXPECT_EQ(vars[0].integer("changes"), static_cast<long long>(std::size(values)));
}

// An empty service names the variable in whichever service has it, both
// for reading and for setting, as upnpd-host and UpnpapiSetVar(3) have it.
TEST_F(DevkitTest, AVariableWithoutServiceIsTheOneOfItsService) {
    UpnpapiDevice *device = add_device("vars-2");
    ASSERT_EQ(UpnpapiSetVar(device, kService, "Temp", "20"), UPNPAPI_OK);
    Outcome run = upnpctl({"getvar", "vars-2", "Temp"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "20\n");
    char buf[16] = "untouched";
    ASSERT_EQ(UpnpapiGetVar(device, "", "Temp", buf, sizeof buf), UPNPAPI_OK);
    EXPECT_STREQ(buf, "20");

    // Must update the entry made under kService, not add a second one: the read with the full
    // service then gives 21.
    ASSERT_EQ(UpnpapiSetVar(device, "", "Temp", "21"), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiGetVar(device, kService, "Temp", buf, sizeof buf), UPNPAPI_OK);
    EXPECT_STREQ(buf, "21");
    // A service that never set it reads the value set without a service.
    EXPECT_EQ(upnpctl({"getvar", "vars-2", "urn:upnp-org:serviceId:Other", "Temp"}).out, "21\n");
    Value d = device_in_list("vars-2");
    ASSERT_TRUE(d.is_object());
    // 20 and then 21 make 2 changes of one entry; two separate entries would show 1 each.
    EXPECT_EQ(d.find("variables")->items().at(0).integer("changes"), 2);
}

// Settings go in from both sides, the library and upnpctl, and the list must show them without
// either password.
TEST_F(DevkitTest, InfoAndSecuritySettingsAreShownWithoutSecrets) {
    Recorder recorder;
    UpnpapiDevice *device = add_device("info-1", &recorder);
    ASSERT_EQ(UpnpapiSetInfocbFunc(device, &Recorder::on_info), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetInfo(device, "mode:eco"), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSwitchActionSecure(device, kService, "SetTarget", 1), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSwitchGenaEventSecure(device, "Status", -1), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetSecureParam(device, "admin", "app-secret"), UPNPAPI_OK);
    Outcome auth = upnpctl({"auth", "info-1", "web", "cli-secret"});
    EXPECT_EQ(auth.status, 0) << auth.err;
    // The auth command reaches the application as an info text, so this arrives through on_info,
    // not on_action.
    EXPECT_EQ(recorder.wait_for(1).at(0).action, "SETAUTH");

    Value d = device_in_list("info-1");
    ASSERT_TRUE(d.is_object());
    Value::Array infos = {"mode:eco"};
    EXPECT_EQ(d.find("infos")->items(), infos);
    const Value &action = d.find("secure")->find("actions")->items().at(0);
    EXPECT_EQ(action.str("service"), kService);
    EXPECT_EQ(action.str("action"), "SetTarget");
    EXPECT_EQ(action.integer("secure"), 1);
    EXPECT_EQ(d.find("secure")->find("events")->items().at(0).integer("secure"), -1);
    // Still the user from UpnpapiSetSecureParam, although the auth command named "web".
    EXPECT_EQ(d.find("auth")->str("user"), "admin");

    // The places where a password could surface: the log, the device's list entry, the event
    // history and what upnpctl itself printed.
    std::string everything = sim().log() + mirqtools::json::dump(d) + upnpctl({"events"}).out + auth.out + auth.err;
    EXPECT_EQ(everything.find("app-secret"), std::string::npos);
    EXPECT_EQ(everything.find("cli-secret"), std::string::npos);
}

// Uses no fixture, as DevkitTest would already have a simulator running on the same socket.
TEST(SimulatorStart, RefusesWhileAnotherOneRunsAndTakesOverAStaleSocket) {
    {
        Simulator first;
        ASSERT_TRUE(first.ready()) << first.log();
        // The second one has to give up by itself: if it kept running, the 5 s limit would kill it
        // and the status would be -1, not 1.
        Outcome second = run_program({UPNPD_SIM_PATH}, 5000);
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("in use by a running daemon"), std::string::npos) << second.err;
        EXPECT_EQ(upnpctl({"list"}).status, 0) << "the first one lost its socket";
        EXPECT_EQ(first.stop(), 0);
    }
    // The bind below needs this too, as binding to a path that exists fails.
    EXPECT_NE(access(mirqtools::wire::kDaemonPath, F_OK), 0) << "the socket file stayed behind";

    // A socket file whose owner is gone, as a crashed daemon leaves it.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, mirqtools::wire::kDaemonPath);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket leaves its file in place, so the third simulator finds a path
    // with nobody behind it.
    close(fd);
    Simulator third;
    EXPECT_TRUE(third.ready()) << third.log();
}

// Status 2 sets a usage error apart from the 1 of a socket in use. A command line taken by mistake
// would start a daemon, which the limit ends with -1.
TEST(SimulatorOptions, BadCommandLinesAreUsageErrors) {
    const std::vector<std::string> cases[] = {
        {"--bogus"}, {"--listen"}, {"--listen", ""}, {"--user", std::string(5000, 'u')}, {"stray"}};
    for (const auto &args : cases) {
        std::vector<std::string> argv = {UPNPD_SIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome run = run_program(argv, 5000);
        EXPECT_EQ(run.status, 2) << args.front();
        EXPECT_NE(run.err.find("upnpd-sim: "), std::string::npos) << run.err;
    }
}

// RawPeer::send passes bytes on as they are, so each datagram is framed here first.
std::string framed(const std::string &text) { return mirqtools::wire::frame(text); }

TEST(SimulatorInput, AnApplicationThatVanishedIsReportedAndItsDeviceKept) {
    Simulator sim;
    ASSERT_TRUE(sim.ready()) << sim.log();
    RawPeer peer;
    ASSERT_TRUE(peer.bound());
    peer.send(framed("ADDDEV:ghost:1:0:text::"));
    // The answer shows that the registration was handled; only then may the socket go, or the
    // device might not exist yet.
    ASSERT_NE(peer.receive(), "(none)");
    peer.vanish();

    // Three kinds of message to the application, each failing on its own. Even "down" leaves the
    // device listed, since the application never confirmed it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"action", "ghost", "Boo"}, {"info", "ghost", "hello"}, {"down", "ghost"}}) {
        Outcome run = upnpctl(args);
        EXPECT_EQ(run.status, 6) << args.front();
        EXPECT_NE(run.err.find("unreachable"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(device_in_list("ghost").is_object());
}

// A raw connection to the command socket.
int connect_command_socket() {
    // The caller owns the descriptor; -1 when nobody listens.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, mirqtools::kDefaultCommandSocket);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads byte by byte so that nothing behind the newline is taken from the next answer. The end of
// the stream or 3 s of silence also ends the line, which may then be partial or empty.
std::string read_line(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 3000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST_F(DevkitTest, CommandClientsThatMisbehaveOrVanishLeaveTheSimulatorWorking) {
    Recorder recorder;
    // Long enough that the first client is gone before the callback returns.
    recorder.delay_ms = 300;
    add_device("slow-1", &recorder);

    // Gone while its action waits for the application.
    int fd = connect_command_socket();
    ASSERT_GE(fd, 0);
    // A command is one JSON object on one line; the newline is what completes it.
    std::string action = R"({"command":"action","device":"slow-1","action":"Slow","args":[]})"
                         "\n";
    ASSERT_EQ(write(fd, action.data(), action.size()), static_cast<ssize_t>(action.size()));
    close(fd);
    // Gone in the middle of a line.
    fd = connect_command_socket();
    ASSERT_EQ(write(fd, "{\"command\":", 11), 11);
    close(fd);
    // Garbage, then a line that never ends.
    fd = connect_command_socket();
    ASSERT_EQ(write(fd, "not json\n", 9), 9);
    // The connection survives a bad request: the endless line goes out on the same one.
    EXPECT_NE(read_line(fd).find("bad-request"), std::string::npos);
    std::string endless(300 * 1024, 'x');
    // 307200 bytes without a newline. A short count is fine, as the simulator need not read all of
    // it before it answers.
    ASSERT_GT(write(fd, endless.data(), endless.size()), 0);
    EXPECT_NE(read_line(fd).find("too-long"), std::string::npos);
    close(fd);

    // Exactly one call: the half line, the garbage and the endless line reached no application.
    ASSERT_EQ(recorder.wait_for(1).size(), 1u);
    Outcome run = upnpctl({"action", "slow-1", "Again"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(recorder.wait_for(2).at(1).action, "Again");
    EXPECT_NE(sim().log().find("action-result"), std::string::npos) << "the first answer was not logged";
}

// A device name that two applications use is ambiguous until --app picks
// one; upnpctl's help and the README promise exit status 4 for it.
TEST_F(DevkitTest, ADeviceNameOfTwoApplicationsNeedsTheApplication) {
    Recorder recorder;
    add_device("shared-1", &recorder);
    RawPeer other;
    ASSERT_TRUE(other.bound());
    // The escaped colon keeps "urn:x" one field. The peer registers as a second application, under
    // the device name the library already uses.
    other.send(framed("ADDDEV:shared-1:1:0:urn\\:x::"));
    // rfind with position 0 tests for a prefix; the 0 after the device number is the result.
    ASSERT_EQ(other.receive().rfind("ADDDEV_RESP:shared-1:1:0:", 0), 0u);

    Outcome ambiguous = upnpctl({"action", "shared-1", "Go"});
    EXPECT_EQ(ambiguous.status, 4) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("ambiguous-device"), std::string::npos) << ambiguous.err;
    // With --app the same command finds just the library's device, whose recorder answers it.
    Outcome chosen = upnpctl({"--app", kApp, "action", "shared-1", "Go"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(recorder.wait_for(1).at(0).action, "Go");
}

// Clients that connect and say nothing cannot fill the simulator's 64
// places: upnpctl still gets in, and the idle ones are closed in time.
TEST_F(DevkitTest, IdleCommandClientsNeitherLockOutUpnpctlNorStay) {
    std::vector<int> idle;
    // These take all 64 places, so the upnpctl run below is the 65th client.
    for (int i = 0; i < 64; ++i) {
        int fd = connect_command_socket();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    Outcome run = upnpctl({"list"});
    EXPECT_EQ(run.status, 0) << run.err;

    pollfd p{idle.back(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "an idle client was never closed";
    char c;
    // poll also wakes for data; a read of 0 shows that the simulator closed the connection and
    // sent nothing first.
    EXPECT_EQ(read(idle.back(), &c, 1), 0);
    for (int fd : idle) close(fd);
}

// One application registering device after device reaches its own limit,
// not everyone's.
TEST_F(DevkitTest, DevicesAreLimitedPerApplication) {
    RawPeer greedy;
    ASSERT_TRUE(greedy.bound());
    // For i = 0 this sends ADDDEV:greedy-0:1:0:text:: and expects an answer that starts with
    // ADDDEV_RESP:greedy-0:1:0:. Each answer is read before the next request, so the two stay
    // paired.
    for (int i = 0; i < 64; ++i) {
        std::string id = "greedy-" + std::to_string(i);
        greedy.send(framed("ADDDEV:" + id + ":" + std::to_string(i + 1) + ":0:text::"));
        ASSERT_EQ(greedy.receive().rfind("ADDDEV_RESP:" + id + ":" + std::to_string(i + 1) + ":0:", 0), 0u) << i;
    }
    // The 65th device of this peer is refused with result 4 in place of 0.
    greedy.send(framed("ADDDEV:greedy-64:65:0:text::"));
    EXPECT_EQ(greedy.receive().rfind("ADDDEV_RESP:greedy-64:65:4", 0), 0u);

    UpnpapiDevice *device = nullptr;
    // The library is another application, so its first device still fits while the peer holds its
    // 64.
    EXPECT_EQ(UpnpapiAddDevice("mine", "urn:schemas-upnp-org:device:Test:1", nullptr, nullptr, nullptr, 0, 0, &device),
              UPNPAPI_OK);
    EXPECT_TRUE(device_in_list("mine").is_object());
}

}  // namespace
}  // namespace devkit_test
