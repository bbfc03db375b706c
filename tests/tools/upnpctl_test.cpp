// upnpctl against upnpd-sim and the real library: what reaches the
// application, what comes back, and how every kind of failure ends.
#include "devkit_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace devkit_test {
namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// Each case runs upnpctl in a child process and compares what the callback recorded in this
// process with the words given. A word is split at its first '=': "x==y" arrives as name "x" with
// value "=y", and "c=" as "c" with an empty value. Colons and backslashes arrive as typed, without
// any trace of the escaping on the way.
TEST_F(DevkitTest, ActionArgumentsReachTheApplicationPlain) {
    Recorder recorder;
    add_device("uuid:light-1", &recorder);
    struct Case {
        std::vector<std::string> words;
        Args expected;
    };
    const Case cases[] = {
        {{"newTargetValue=1"}, {{"newTargetValue", "1"}}},
        {{"a=x:y", "b=back\\slash", "c="}, {{"a", "x:y"}, {"b", "back\\slash"}, {"c", ""}}},
        {{"x==y", "name:with:colons=#"}, {{"x", "=y"}, {"name:with:colons", "#"}}},
        {{}, {}},
    };
    // Counts over all cases, because the recorder keeps every call: in the third case
    // wait_for(3).back() is the call just made.
    std::size_t calls = 0;
    for (const Case &c : cases) {
        std::vector<std::string> args = {"action", "uuid:light-1", "Do:It"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        Outcome run = upnpctl(args);
        EXPECT_EQ(run.status, 0) << run.err;
        // rfind from position 0 tests for a prefix, so other output may follow the result line.
        EXPECT_EQ(run.out.rfind("result 0\n", 0), 0u) << run.out;
        Call call = recorder.wait_for(++calls).back();
        EXPECT_EQ(call.action, "Do:It");
        EXPECT_EQ(call.args, c.expected);
    }
}

// Two services with an action of one name: --service says which, as
// upnpd-host's field 6 does.
TEST_F(DevkitTest, AnActionGoesToTheServiceNamed) {
    Recorder recorder;
    add_device("renderer-1", &recorder);
    const std::string rcs = "urn:upnp-org:serviceId:RenderingControl";
    ASSERT_EQ(upnpctl({"--service", rcs, "action", "renderer-1", "GetVolume"}).status, 0);
    EXPECT_EQ(recorder.wait_for(1).back().service, rcs);
    // The recorder stores "" for a null service as well as for an empty one, so this check accepts
    // either.
    ASSERT_EQ(upnpctl({"action", "renderer-1", "GetVolume"}).status, 0);
    EXPECT_EQ(recorder.wait_for(2).back().service, "");
    EXPECT_EQ(upnpctl({"action", "renderer-1", "GetVolume", "--service"}).status, 2);
}

TEST_F(DevkitTest, TheApplicationsResultAndTheEventsMeanwhileAreShown) {
    Recorder recorder;
    // Set before the device is added, so that the first callback already answers 402.
    recorder.result = 402;
    add_device("light-2", &recorder);
    Outcome run = upnpctl({"action", "light-2", "SetTarget", "newTargetValue=maybe"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("result 402\n", 0), 0u) << run.out;

    auto answer = upnpctl_json({"action", "light-2", "SetTarget"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->integer("code"), 402);
    // Compared as a whole list: a further event, a missing one or another order fails. The action
    // of the earlier run must not show up here either.
    std::vector<std::string> kinds;
    for (const auto &e : answer->find("events")->items()) kinds.push_back(e.str("kind"));
    EXPECT_EQ(kinds, (std::vector<std::string>{"action", "action-result"}));
}

// Both callbacks of the recorder store their text in Call::action, so an info text and the
// device-down notice are read from the same field.
TEST_F(DevkitTest, InfoTextsAndDeviceDownReachTheApplication) {
    Recorder recorder;
    recorder.result = 5;
    UpnpapiDevice *device = add_device("light-3", &recorder);
    ASSERT_EQ(UpnpapiSetInfocbFunc(device, &Recorder::on_info), UPNPAPI_OK);
    Outcome info = upnpctl({"info", "light-3", "a:b\\c#d"});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out.rfind("result 5\n", 0), 0u) << info.out;
    EXPECT_EQ(recorder.wait_for(1).at(0).action, "a:b\\c#d");

    // One result serves every callback of the recorder. It was 5 for the info text and has to be 0
    // for a run that is expected to exit with 0.
    recorder.result = 0;
    Outcome down = upnpctl({"down", "light-3"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(recorder.wait_for(2).at(1).action, "DEVICEDOWN");
    EXPECT_EQ(upnpctl({"list"}).out, "no devices\n");
    EXPECT_EQ(upnpctl({"down", "light-3"}).status, 4);
}

// The callback sleeps 1000 ms while upnpctl waits 200 ms, so the run ends with status 5 before the
// recorder holds any call.
TEST_F(DevkitTest, AnApplicationThatDoesNotAnswerInTimeIsATimeout) {
    Recorder recorder;
    recorder.delay_ms = 1000;
    add_device("sleepy-1", &recorder);
    Outcome run = upnpctl({"--timeout", "200", "action", "sleepy-1", "Slow"});
    EXPECT_EQ(run.status, 5);
    EXPECT_NE(run.err.find("timeout"), std::string::npos) << run.err;
    // The late answer is noted and the next action works normally.
    recorder.wait_for(1);
    // Cleared only after wait_for(1) has returned: by then the slow callback is past its sleep,
    // and only the next action gets the shorter delay.
    recorder.delay_ms = 0;
    EXPECT_EQ(upnpctl({"action", "sleepy-1", "Quick"}).status, 0);
    EXPECT_NE(sim().log().find("came after the wait ran out"), std::string::npos) << sim().log();
}

// Each row is one failing command line. The statuses separate the causes: 2 for wrong usage, 3 for
// no simulator, 4 for an unknown device or variable, 6 for a request that is too long.
TEST_F(DevkitTest, EveryFailureIsOneLineAndItsOwnExitStatus) {
    UpnpapiDevice *device = add_device("dev-1");
    ASSERT_EQ(UpnpapiSetVar(device, nullptr, "v", "1"), UPNPAPI_OK);
    add_device("dev-2");
    // Three arguments of 100 KiB exceed the limit together, while each stays below the 128 KiB
    // that Linux usually allows for one argument string. A single huge argument would fail at
    // exec, before upnpctl ran.
    const std::string big(100 * 1024, 'x');
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {{}, 2, "no command"},
        {{"bogus"}, 2, "unknown command"},
        {{"--frobnicate", "list"}, 2, "unknown option"},
        {{"--timeout", "0", "list"}, 2, "--timeout"},
        {{"--timeout"}, 2, "needs a value"},
        {{"list", "extra"}, 2, "wrong number of arguments"},
        {{"action", "dev-1"}, 2, "wrong number of arguments"},
        {{"action", "dev-1", "A", "noequals"}, 2, "NAME=VALUE"},
        {{"action", "dev-1", "A", "=value"}, 2, "NAME=VALUE"},
        {{"events", "soon"}, 2, "event number"},
        {{"action", "nodev", "A"}, 4, "unknown-device"},
        {{"--app", "other", "action", "dev-1", "A"}, 4, "unknown-device"},
        {{"getvar", "dev-1", "nosuch"}, 4, "unknown-variable"},
        {{"--socket", "/var/tmp/no-such-simulator.cmd", "list"}, 3, "no simulator"},
        {{"info", "dev-2", std::string(9000, 'i')}, 6, "too-long"},
        {{"action", "dev-2", "A", "a=" + big, "b=" + big, "c=" + big}, 6, "too long"},
    };
    for (const Case &c : cases) {
        // The first row has no words, and front() of an empty vector is undefined, hence the
        // separate name. Long words are cut to keep the message readable.
        std::string shown = c.args.empty() ? "(none)" : c.args.front().substr(0, 20);
        Outcome run = upnpctl(c.args);
        EXPECT_EQ(run.status, c.status) << shown << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << ": " << run.err;
        EXPECT_EQ(run.err.rfind("upnpctl: ", 0), 0u) << run.err;
    }
    // Nothing of that reached or changed the devices.
    EXPECT_EQ(upnpctl({"getvar", "dev-1", "v"}).out, "1\n");
    EXPECT_EQ(upnpctl({"--help"}).status, 0);
}

// A command socket that takes no more connections (a stuck simulator, or
// one whose backlog others filled): --timeout bounds the connect as well.
TEST(UpnpctlTimeout, BoundsTheConnectToAFullBacklog) {
    const char *path = "/var/tmp/upnpctl-full-backlog.cmd";
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);  // never accepted
    std::vector<int> queued;
    // Non-blocking connects fill the queue until the kernel answers EAGAIN instead of waiting. 64
    // only bounds the loop.
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        queued.push_back(fd);
    }

    auto start = std::chrono::steady_clock::now();
    // Called directly to give it a limit of its own: a run that hangs is ended after 15 s and
    // reports -1, not 6.
    Outcome run = run_program({UPNPCTL_PATH, "--socket", path, "--timeout", "500", "list"}, 15000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("did not take the connection"), std::string::npos) << run.err;
    EXPECT_LT(took, std::chrono::seconds(10));  // the wait is 0.5 s + 2 s, not forever

    for (int fd : queued) close(fd);
    close(listener);
    unlink(path);
}

}  // namespace
}  // namespace devkit_test
