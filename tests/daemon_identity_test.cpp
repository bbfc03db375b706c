// Only the real daemon is obeyed: a process of another user that sends from
// the daemon's path is not heard, and a socket at that path that is not the
// daemon's (another user's, or a symlink) is told nothing. A daemon that runs
// as the configured daemon user is the real one.
#include "callback_recorder.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;

constexpr const char *kApp = "utest";
constexpr int kImpostorCannot = 77;
constexpr int kImpostorRefused = 3;

// Runs the impostor (tests/support/impostor.cpp) to its end; its exit code.
int run_impostor(const char *mode, const std::vector<std::string> &texts) {
    const std::string app = app_socket_path(kApp);
    std::vector<char *> argv{const_cast<char *>(IMPOSTOR), const_cast<char *>(mode), const_cast<char *>(app.c_str())};
    for (const std::string &text : texts) argv.push_back(const_cast<char *>(text.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, IMPOSTOR, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root of the machine, not of a user namespace: only that can become nobody.
bool machine_root() {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295ul;
}

// Why the impostor could not make namespaces of its own as nobody. Under
// user-mode emulation (scripts/in-emulator names the emulator) the emulator
// runs a thread of its own, and the kernel refuses a user namespace to a
// process of more than one thread.
std::string no_namespaces_reason() {
    if (const char *emulator = std::getenv("MIRQ_EMULATOR"))
        return std::string("cannot work under user-mode emulation: ") + emulator +
               " runs a thread of its own in the impostor, so its unshare(CLONE_NEWUSER) fails";
    return "needs user namespaces: the impostor cannot make namespaces of its own as nobody";
}

// The impostor sends from the daemon's path either in namespaces of its own
// while the real daemon runs, or at the shared path while none runs.
struct Scene {
    const char *name;
    const char *impostor_mode;
    bool daemon_gone;
    const char *daemon_user;  // MIRQ_UPNPD_USER, or null for none
};
void PrintTo(const Scene &scene, std::ostream *out) { *out << scene.name; }

class ForeignSender : public LibraryTest, public ::testing::WithParamInterface<Scene> {
protected:
    void SetUp() override {
        if (GetParam().daemon_user) setenv("MIRQ_UPNPD_USER", GetParam().daemon_user, 1);
        LibraryTest::SetUp();
    }
    void TearDown() override {
        LibraryTest::TearDown();
        unsetenv("MIRQ_UPNPD_USER");
    }

    // Sends the texts as the impostor; while it does, the real daemon is
    // gone if the scene wants it so. The restarted daemon is heard once the
    // application has sent to it (and so checked and connected it).
    int impersonate(const std::vector<std::string> &texts, UpnpapiDevice *device) {
        if (GetParam().daemon_gone) stop_daemon();
        const int result = run_impostor(GetParam().impostor_mode, texts);
        if (GetParam().daemon_gone) {
            start_daemon();  // takes over the impostor's file
            EXPECT_EQ(UpnpapiSetVar(device, "svc", "Reconnect", "1"), UPNPAPI_OK) << "the new daemon was not reached";
        }
        return result;
    }

    // Once the daemon has the receiver's refusal of a message sent after
    // the impostor's, the receiver has handled those.
    void sync_receiver() {
        const std::string reqno = std::to_string(daemon().next_reqno());
        ASSERT_EQ(daemon().send_action(kApp, "nobody", reqno, "Sync"), 0);
        ASSERT_TRUE(daemon().wait_for([&](const Datagram &d) {
            return d.keyword == "ACTION_RESP" && d.field(1) == "nobody" && d.field(2) == reqno;
        }));
    }

    // Whatever the receiver had queued reaches the dispatcher well within this.
    bool answered(const std::function<bool(const Datagram &)> &answer) {
        return daemon().wait_for(answer, 500ms).has_value();
    }
};

// The device-down goes on its own: taken, it would drop what was queued
// before it and hide whether that was taken.
TEST_P(ForeignSender, ItsReplyActionSetAuthAndDeviceDownChangeNothing) {
    if (!machine_root()) GTEST_SKIP() << "needs root: the impostor becomes the user nobody";
    CallbackRecorder recorder;
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, CallbackRecorder::action, &recorder, 0, 0, &device), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiSetInfocbFunc(device, CallbackRecorder::info), UPNPAPI_OK);

    // A request in flight, whose refusal the real daemon holds back.
    daemon().set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.keyword == "SETVAR") return Answer::with_code(1).held();
        return std::nullopt;
    });
    auto in_flight = std::async(std::launch::async, [device] { return UpnpapiSetVar(device, "svc", "Status", "1"); });
    ASSERT_TRUE(daemon().wait_for_held(1));
    const std::string seq = daemon().wait_for_keyword("SETVAR")->front().field(2);
    const int impostor = impersonate({
        "SETVAR_RESP:dev:" + seq + ":0",
        TestDaemon::action_text("dev", "901", "Hijack"),
        TestDaemon::setauth_text("dev", "902", "evil", "evil"),
    }, device);
    daemon().set_handler({});
    daemon().release_all();
    if (impostor == kImpostorCannot) {
        in_flight.wait();
        EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
        GTEST_SKIP() << no_namespaces_reason();
    }
    // Connected to the daemon it checked, the application's socket takes
    // datagrams from that socket alone; one whose daemon is gone takes
    // none until it connects to the next.
    ASSERT_EQ(impostor, kImpostorRefused) << "the kernel let the impostor send to the application";
    EXPECT_EQ(in_flight.get(), GetParam().daemon_gone ? UPNPAPI_ERR_TIMEOUT : UPNPAPI_ERR_FAILED)
        << "only the real daemon's verdict completes the request";
    sync_receiver();
    EXPECT_FALSE(answered([](const Datagram &d) { return d.field(2) == "901" || d.field(2) == "902"; }))
        << "the impostor's action or credentials were answered";
    EXPECT_TRUE(recorder.actions().empty()) << "the impostor's action ran";
    EXPECT_TRUE(recorder.infos().empty()) << "the impostor's credentials were taken";

    ASSERT_EQ(impersonate({TestDaemon::devdown_text("dev")}, device), kImpostorRefused);
    sync_receiver();
    EXPECT_FALSE(answered([](const Datagram &d) { return d.keyword == "ACTION_RESP" && d.field(1) == "0"; }))
        << "the device was announced down";
    EXPECT_TRUE(recorder.actions().empty()) << "the device was announced down";
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "Status", "1"), UPNPAPI_OK) << "the device was taken down";
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
}

INSTANTIATE_TEST_SUITE_P(Impostor, ForeignSender,
                         ::testing::Values(Scene{"InNamespacesOfItsOwn", "own-namespaces", false, nullptr},
                                           Scene{"WhileNoDaemonRuns", "shared", true, nullptr},
                                           // With a daemon user set, the socket is open to all.
                                           Scene{"BesideADaemonUser", "own-namespaces", false, "4242"},
                                           Scene{"WhileNoDaemonOfTheDaemonUserRuns", "shared", true, "4242"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A socket at the daemon's path that the library must not talk to, and the
// real one it would reach through the trap (a symlink's target) or none.
struct Trap {
    const char *name;
    // Puts the trap in place; false when this user cannot (skip).
    bool (*place)(std::unique_ptr<TestDaemon> &listener);
};
void PrintTo(const Trap &trap, std::ostream *out) { *out << trap.name; }

bool another_users_socket(std::unique_ptr<TestDaemon> &listener) {
    listener = std::make_unique<TestDaemon>();
    const passwd *nobody = getpwnam("nobody");
    return nobody && chown(kDaemonPath, nobody->pw_uid, nobody->pw_gid) == 0;
}

bool symlink_to_a_daemon(std::unique_ptr<TestDaemon> &listener) {
    listener = std::make_unique<TestDaemon>("/var/tmp/elsewhere.ctl");
    return symlink(listener->path().c_str(), kDaemonPath) == 0;
}

class UntrustedDaemonSocket : public ::testing::TestWithParam<Trap> {};

TEST_P(UntrustedDaemonSocket, RequestsFailAsWithoutDaemonAndNothingIsSentThere) {
    LeakCheck leaks;
    std::unique_ptr<TestDaemon> listener;
    if (!GetParam().place(listener)) GTEST_SKIP() << "needs root: cannot hand a socket to the user nobody";
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);

    UpnpapiDevice *device = nullptr;
    EXPECT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_ERR_SEND);
    EXPECT_EQ(device, nullptr);
    UpnpapiDeinit();
    EXPECT_EQ(listener->count(), 0u) << "the registration reached " << listener->received().front().text;

    listener.reset();
    unlink(kDaemonPath);
    leaks.expect_clean();
}

// A trap put in place of a daemon that went, within a moment of its going,
// is told nothing: the application's socket is connected to the daemon it
// checked, the send finds that one gone, and the trap fails the check.
// Every request fails at once, a password among them; the daemon that comes
// back is heard again.
TEST_P(UntrustedDaemonSocket, PutInPlaceOfTheDaemonItIsToldNothing) {
    LeakCheck leaks;
    auto daemon = std::make_unique<TestDaemon>();
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    UpnpapiDevice *device = nullptr;
    ASSERT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 0, 0, &device), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiSetVar(device, "svc", "Status", "1"), UPNPAPI_OK);

    daemon.reset();
    std::unique_ptr<TestDaemon> listener;
    if (!GetParam().place(listener)) {
        UpnpapiDeinit();
        GTEST_SKIP() << "needs root: cannot hand a socket to the user nobody";
    }
    char value[16];
    EXPECT_EQ(UpnpapiSetSecureParam(device, "admin", "pw-0"), UPNPAPI_ERR_SEND);
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "Secret", "v-1"), UPNPAPI_ERR_SEND);
    EXPECT_EQ(UpnpapiGetVar(device, "svc", "Status", value, sizeof value), UPNPAPI_ERR_SEND);
    EXPECT_EQ(listener->count(), 0u) << "the trap got " << listener->received().front().text;

    listener.reset();
    unlink(kDaemonPath);
    daemon = std::make_unique<TestDaemon>();
    EXPECT_EQ(UpnpapiSetVar(device, "svc", "Status", "3"), UPNPAPI_OK) << "the daemon back in its place is not heard";
    ASSERT_EQ(daemon->send_setinfop(kApp, "dev", "30", "hello"), 0) << "the daemon back in its place cannot send";
    EXPECT_TRUE(daemon->wait_for([](const Datagram &d) { return d.keyword == "SETINFO_RESP" && d.field(2) == "30"; }))
        << "the daemon back in its place is not answered";
    EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    UpnpapiDeinit();
    daemon.reset();
    leaks.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(AtTheDaemonsPath, UntrustedDaemonSocket,
                         ::testing::Values(Trap{"AnotherUsersSocket", another_users_socket},
                                           Trap{"ASymlink", symlink_to_a_daemon}),
                         [](const auto &info) { return std::string(info.param.name); });

// The test daemon run as a service user (tests/support/dropping_daemon.cpp),
// up from construction until destruction.
class ServiceUserDaemon {
public:
    ServiceUserDaemon(uid_t uid, const char *mode) {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0) return;
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        const std::string uid_text = std::to_string(uid);
        char *argv[] = {const_cast<char *>(DROPPING_DAEMON), const_cast<char *>(uid_text.c_str()),
                        const_cast<char *>(mode), nullptr};
        if (posix_spawn(&pid_, DROPPING_DAEMON, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        stdin_ = to_child[1];
        char ready[8] = {};
        pollfd wait{from_child[0], POLLIN, 0};
        ready_ = pid_ > 0 && poll(&wait, 1, 5000) == 1 && read(from_child[0], ready, sizeof ready - 1) > 0 &&
                 std::strcmp(ready, "ready\n") == 0;
        close(from_child[0]);
    }
    ~ServiceUserDaemon() {
        close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        unlink(kDaemonPath);  // a dropped daemon cannot remove root's file
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
};

struct ServiceUser {
    const char *name;
    const char *mode;         // how the daemon becomes the service user
    bool daemon_is_nobody;    // else uid 4242, a user without a name
    const char *daemon_user;  // MIRQ_UPNPD_USER, or null for none
    int expected;             // what the registration returns
};
void PrintTo(const ServiceUser &scene, std::ostream *out) { *out << scene.name; }

class DaemonAsServiceUser : public ::testing::TestWithParam<ServiceUser> {
protected:
    void TearDown() override { unsetenv("MIRQ_UPNPD_USER"); }
};

// Heard when its user is the daemon user, by number or by name; without the
// setting a dropped daemon's answers are not heard (a time-out) and a socket
// owned by the service user is not written to (nothing sent).
TEST_P(DaemonAsServiceUser, IsHeardOnlyWhenItsUserIsTheDaemonUser) {
    if (!machine_root()) GTEST_SKIP() << "needs root: the daemon becomes another user";
    const ServiceUser &scene = GetParam();
    const passwd *nobody = getpwnam("nobody");
    if (scene.daemon_is_nobody && !nobody) GTEST_SKIP() << "needs the user nobody";
    const uid_t uid = scene.daemon_is_nobody ? nobody->pw_uid : 4242;
    ServiceUserDaemon daemon(uid, scene.mode);
    ASSERT_TRUE(daemon.ready()) << "the daemon did not come up as uid " << uid;
    LeakCheck leaks;
    if (scene.daemon_user) setenv("MIRQ_UPNPD_USER", scene.daemon_user, 1);
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);

    UpnpapiDevice *device = nullptr;
    EXPECT_EQ(UpnpapiAddDevice("dev", "reg", nullptr, nullptr, nullptr, 0, 0, &device), scene.expected);
    if (scene.expected == UPNPAPI_OK) {
        EXPECT_EQ(UpnpapiSetVar(device, "svc", "Status", "1"), UPNPAPI_OK);
        char value[8] = "marker";
        EXPECT_EQ(UpnpapiGetVar(device, "svc", "Status", value, sizeof value), UPNPAPI_OK);
        EXPECT_STREQ(value, "1");
        EXPECT_EQ(UpnpapiRemoveDevice(device), UPNPAPI_OK);
    }
    UpnpapiDeinit();
    leaks.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    DaemonUser, DaemonAsServiceUser,
    ::testing::Values(
        ServiceUser{"DroppedAfterBindingSetByUid", "bind-then-drop", false, "4242", UPNPAPI_OK},
        ServiceUser{"DroppedAfterBindingSetByName", "bind-then-drop", true, "nobody", UPNPAPI_OK},
        ServiceUser{"OwningItsSocketSetByUid", "drop-then-bind", false, "4242", UPNPAPI_OK},
        ServiceUser{"DroppedAfterBindingNotSet", "bind-then-drop", false, nullptr, UPNPAPI_ERR_TIMEOUT},
        ServiceUser{"OwningItsSocketNotSet", "drop-then-bind", false, nullptr, UPNPAPI_ERR_SEND},
        ServiceUser{"DroppedAfterBindingAnotherSet", "bind-then-drop", false, "4243", UPNPAPI_ERR_TIMEOUT},
        ServiceUser{"OwningItsSocketNoSuchUserSet", "drop-then-bind", false, "no-such-user", UPNPAPI_ERR_SEND}),
    [](const auto &info) { return std::string(info.param.name); });

sockaddr_un unix_address(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

// Sends `count` descriptors of /dev/null along with `text` (to the socket
// connected to unless `to`) and closes them here.
bool send_descriptors(int from, const sockaddr_un *to, std::string text, int count) {
    std::vector<int> carried(count);
    for (int &fd : carried) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    iovec piece{text.data(), text.size()};
    std::vector<char> control(CMSG_SPACE(count * sizeof(int)));
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un *>(to);
    message.msg_namelen = to ? sizeof *to : 0;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(rights), carried.data(), count * sizeof(int));
    const bool sent = sendmsg(from, &message, 0) > 0;
    for (int fd : carried) close(fd);
    return sent;
}

// Whether descriptors sent along stay in a process whose control buffer has
// room for the sender's credentials only. The kernel closes them; qemu's
// user-mode emulation receives into a buffer of twice the size and keeps
// what the one asked for cannot take (on 64-bit targets, where twice the
// credentials' space holds three descriptors as well).
bool descriptors_that_do_not_fit_stay() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const int on = 1;
    setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    bool stayed = false;
    if (send_descriptors(pair[0], nullptr, "x", 3)) {
        const int before = open_descriptors();
        char byte = 0;
        iovec piece{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        stayed = recvmsg(pair[1], &message, 0) > 0 && open_descriptors() > before;
    }
    close(pair[0]);
    close(pair[1]);
    return stayed;
}

// Reading the sender's credentials must not take in the descriptors a
// datagram carries as well.
TEST(DaemonDatagrams, DescriptorsSentAlongAreNotTakenIn) {
    if (const char *emulator = std::getenv("MIRQ_EMULATOR"); emulator && descriptors_that_do_not_fit_stay())
        GTEST_SKIP() << "cannot work under user-mode emulation: " << emulator
                     << " receives into a control buffer twice the size asked for and keeps the descriptors "
                        "that the library's buffer has no room for";
    int daemon = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un daemon_address = unix_address(kDaemonPath);
    ASSERT_EQ(bind(daemon, reinterpret_cast<const sockaddr *>(&daemon_address), sizeof daemon_address), 0);
    timeval wait{5, 0};
    setsockopt(daemon, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    const int before = open_descriptors();

    const std::string text = "\x80" + TestDaemon::action_text("nobody", "7", "Carry") + '\0';
    const sockaddr_un app = unix_address(app_socket_path(kApp).c_str());
    ASSERT_TRUE(send_descriptors(daemon, &app, text, 3));

    char answer[64] = {};
    ASSERT_GT(recv(daemon, answer, sizeof answer - 1, 0), 0) << "the message was not handled";
    EXPECT_STREQ(answer + 1, "ACTION_RESP:nobody:7:2");
    EXPECT_EQ(open_descriptors(), before) << "descriptors of the datagram stayed open in the process";
    UpnpapiDeinit();
    close(daemon);
    unlink(kDaemonPath);
}

}  // namespace
