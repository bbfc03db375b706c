// Tests of the test daemon itself, with a plain socket in the application's place.
#include "test_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace upnpapi_test;
using namespace std::chrono_literals;

namespace {

// Names the socket that most tests bind through AppSocket's default argument. Two bound AppSockets
// with this name cannot be alive together: the second would unlink the first one's file and take
// over its path.
constexpr const char *kApp = "tdtest";

// One datagram as the application saw it. An unnamed sending socket leaves `sender` empty.
struct Received {
    Bytes bytes;
    std::string sender;
};

// The struct starts zeroed and at most sizeof sun_path - 1 bytes are copied, so the path stays
// NUL-terminated. A longer path is cut without notice, so pass short ones.
sockaddr_un addr_of(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// lstat does not follow symbolic links, so this answers whether the name itself is still in the
// directory, which is what the unlink checks need.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Plays the application's control socket.
class AppSocket {
public:
    // With `bound` false the socket gets no name: path_ stays empty, datagrams can still be sent
    // from it, but nobody has an address to reply to.
    explicit AppSocket(std::string app = kApp, bool bound = true)
        : path_(bound ? app_socket_path(app) : std::string()) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (bound) {
            // bind fails with EADDRINUSE when the file exists, even if no socket is behind it any
            // more, so a leftover from an aborted run has to go first.
            unlink(path_.c_str());
            auto a = addr_of(path_);
            if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        }
    }
    // Closing a bound Unix socket leaves its file in the directory, hence the explicit unlink. An
    // unbound socket has an empty path_ and nothing to remove.
    ~AppSocket() {
        close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    AppSocket(const AppSocket &) = delete;
    AppSocket &operator=(const AppSocket &) = delete;

    const std::string &path() const { return path_; }

    // Returns 0 or the errno of the send. The test is for a negative result because an empty
    // datagram is sent successfully with a result of 0. Without MSG_DONTWAIT in `flags` the call
    // blocks while the receiver's queue is full.
    int send_bytes(const Bytes &b, int flags = 0, const std::string &to = kDaemonPath) {
        auto a = addr_of(to);
        return sendto(fd_, b.data(), b.size(), flags, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ? errno : 0;
    }
    int send_text(std::string_view text, int flags = 0) { return send_bytes(frame(text), flags); }

    // Gives nullopt on a timeout or a receive error. An empty datagram is neither: it comes back
    // as a Received with no bytes, so tests can tell "nothing arrived" from "zero bytes arrived".
    std::optional<Received> recv(std::chrono::milliseconds timeout = 5000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        // 131072 bytes, far above the largest datagram the tests send to an application (9000
        // bytes), so nothing is cut here.
        Bytes buf(1 << 17);
        sockaddr_un from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        std::string sender;
        // For an unnamed sender the kernel reports a length that covers just the family field,
        // which makes this false and leaves `sender` empty.
        if (len > offsetof(sockaddr_un, sun_path)) sender = from.sun_path;
        return Received{std::move(buf), sender};
    }

    // Texts of everything that arrives up to and including the first datagram
    // equal to `last`; the ones before it are what we check.
    std::vector<Bytes> recv_until(const Bytes &last) {
        // The 5 s limit of recv() starts anew for each datagram. If `last` never comes, the
        // failure is recorded and what had arrived is still returned, so the caller's comparison
        // shows it too.
        std::vector<Bytes> got;
        while (auto r = recv()) {
            if (r->bytes == last) return got;
            got.push_back(r->bytes);
        }
        ADD_FAILURE() << "the closing datagram did not arrive";
        return got;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Keeps the marker and the NUL as characters. Comparing strings instead of byte vectors gives
// readable failure messages.
std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A request that the default policy answers; sent last, its reply shows that
// every earlier answer (or the lack of one) has been decided.
constexpr const char *kProbe = "REMOVEDEV:probe:0";
// The default policy echoes fields 1 and 2 and adds code 0. The probe says nothing about delayed
// or held answers: those may still go out after this reply.
const Bytes kProbeReply = frame("REMOVEDEV_RESP:probe:0:0");

// ---------------------------------------------------------------------------

struct SplitCase {
    // `raw` is what split_raw must give, `plain` what split_fields must give for the same text;
    // both have the same number of pieces.
    const char *text;
    std::vector<std::string> raw;
    std::vector<std::string> plain;
};

TEST(TestDaemonEscapeForm, SplitsAtUnescapedSeparatorsOnly) {
    // The number of backslashes before a separator decides. In A:x\\:y the first backslash escapes
    // the second, so the colon is free and splits. In A:\\\: the third backslash escapes the
    // colon, leaving one field that reads \: once unescaped. An empty text gives one empty piece,
    // not zero pieces.
    const std::vector<SplitCase> cases = {
        {"", {""}, {""}},
        {"A:b:c", {"A", "b", "c"}, {"A", "b", "c"}},
        {"A::", {"A", "", ""}, {"A", "", ""}},
        {":", {"", ""}, {"", ""}},
        {"A:x\\:y:z", {"A", "x\\:y", "z"}, {"A", "x:y", "z"}},
        {"A:x\\\\:y", {"A", "x\\\\", "y"}, {"A", "x\\", "y"}},
        {"A:\\q\\#", {"A", "\\q\\#"}, {"A", "q#"}},
        {"A:x\\", {"A", "x\\"}, {"A", "x\\"}},
        {"A:\\\\\\:", {"A", "\\\\\\:"}, {"A", "\\:"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_raw(c.text), c.raw);
        EXPECT_EQ(split_fields(c.text), c.plain);
    }
}

TEST(TestDaemonEscapeForm, QuotedTextComesBackAsOneField) {
    // The samples put colons and backslashes at the start, middle and end. A trailing backslash
    // matters most: left unescaped, it would swallow the separator that follows it in the next
    // check.
    for (std::string t : {"plain", "a:b", "back\\slash", "\\", ":", "::\\:", "trail\\", ""}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(split_fields(quote(t)), std::vector<std::string>{t});
        // Three pieces means that no colon inside the quoted text split it and that the colon
        // after it still does.
        EXPECT_EQ(split_raw("K:" + quote(t) + ":end").size(), 3u);
    }
    EXPECT_EQ(quote("nothing special#"), "nothing special#");
    // Backslashes are doubled whatever character is being escaped, and a colon would be left alone
    // here because '#' was asked for.
    EXPECT_EQ(quote("a#b\\", '#'), "a\\#b\\\\");
}

// A list inside a field is escaped twice: for '#' between its elements, then for ':' between
// fields. Reading it back undoes the levels in the opposite order.
TEST(TestDaemonEscapeForm, TwoLevelListReadsBackItsElements) {
    const std::vector<std::string> elements = {"a#b", "c:d", "e\\", "", "plain"};
    std::string list;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) list += '#';
        // The inner quote must come first. a#b becomes a\#b and then a\\#b, while c:d is untouched
        // by the first step and becomes c\:d in the second. The joining '#' is added outside both,
        // so it stays a real separator.
        list += quote(quote(elements[i], '#'), ':');
    }
    // Numbering starts after the keyword: dev, 1, 0, reg, an empty field, and the list as field 6.
    // The length 0 plays no part, since just the fields are checked.
    const Datagram d = parse_datagram(frame("ADDDEV:dev:1:0:reg::" + list), 0, "");
    ASSERT_EQ(d.fields.size(), 6u);
    EXPECT_EQ(d.raw_field(6), list);
    // field(6) has lost the ':' level and reads a\#b#c:d#e\\##plain, which the '#' split turns
    // back into the five elements, the empty one included.
    EXPECT_EQ(split_fields(d.field(6), '#'), elements);
}

struct FramingCase {
    const char *name;
    Bytes bytes;
    std::string text;
    bool well_framed;
};

TEST(TestDaemonParsing, TextKeywordAndFramingOfOddDatagrams) {
    // Text is taken from byte 1 whatever byte 0 holds, so the datagram starting with Z still
    // yields "A". With a NUL inside, the text ends at the first one and the framing is judged bad.
    const std::vector<FramingCase> cases = {
        {"empty", {}, "", false},
        {"marker only", {0x80}, "", false},
        {"marker and NUL", {0x80, 0}, "", true},
        {"no NUL", {0x80, 'A', ':', 'B'}, "A:B", false},
        {"other marker", {'Z', 'A', 0}, "A", false},
        {"NUL inside", {0x80, 'A', 0, 'B', 0}, "A", false},
        {"good", frame("DEVDOWN:x"), "DEVDOWN:x", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Datagram d = parse_datagram(c.bytes, c.bytes.size(), "/s");
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.well_framed(), c.well_framed);
    }
    // A record that was cut is never well framed.
    Bytes b = frame("X");
    // The bytes by themselves are a good frame; it is the reported length, 10 larger than what was
    // kept, that must make the result false.
    EXPECT_FALSE(parse_datagram(b, b.size() + 10, "").well_framed());
}

// ---------------------------------------------------------------------------

TEST(TestDaemonLifecycle, BindsThePathAndRemovesItAgain) {
    {
        // The inner scope runs the destructor before the last check, so that check sees what
        // shutdown leaves behind.
        TestDaemon daemon;
        struct stat st;
        ASSERT_EQ(lstat(kDaemonPath, &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(daemon.path(), kDaemonPath);
    }
    EXPECT_FALSE(exists(kDaemonPath));
}

// A file left at the path by a crashed run must not stop the next daemon from starting, whether it
// is a socket nobody reads or an ordinary file.
TEST(TestDaemonLifecycle, TakesOverStaleFiles) {
    for (bool as_socket : {true, false}) {
        SCOPED_TRACE(as_socket ? "stale socket" : "regular file");
        // Without this, a leftover from elsewhere would make the bind below fail with EADDRINUSE
        // before the daemon is even tried.
        unlink(kDaemonPath);
        if (as_socket) {
            const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            auto a = addr_of(kDaemonPath);
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            // The close ends the socket but keeps its file, which is exactly the stale state
            // wanted.
            close(s);
        } else {
            const int f = open(kDaemonPath, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(f, 0);
            close(f);
        }
        TestDaemon daemon;
        AppSocket app;
        // Starting without an exception is not enough: a datagram sent to the path has to reach
        // this daemon, which shows that the path now names its own socket.
        ASSERT_EQ(app.send_text("DEVDOWN:x"), 0);
        EXPECT_TRUE(daemon.wait_for_keyword("DEVDOWN"));
    }
}

TEST(TestDaemonLifecycle, RefusesAPathOnWhichADaemonStillReads) {
    TestDaemon first;
    // std::system_error derives from std::runtime_error, so either of the constructor's exception
    // types satisfies this.
    EXPECT_THROW(TestDaemon second, std::runtime_error);
    // The refused constructor must leave the first daemon's socket file in place; had it been
    // unlinked, this send would fail with ENOENT.
    AppSocket app;
    ASSERT_EQ(app.send_text("DEVDOWN:x"), 0);
    EXPECT_TRUE(first.wait_for_keyword("DEVDOWN"));
}

TEST(TestDaemonLifecycle, StopsWithAnswersPendingAndReadingPaused) {
    AppSocket app;  // never reads: the daemon's sends to it end up retrying
    {
        // The daemon lives in an inner scope so that its destructor runs with a delayed answer, a
        // held answer, blocked sends and a paused reader all at once, while `app` still exists
        // with a full queue.
        TestDaemon daemon;
        daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
            if (d.field(1) == "late") return Answer{}.after(60s);
            if (d.field(1) == "held") return Answer{}.held();
            return std::nullopt;
        });
        ASSERT_EQ(app.send_text("REMOVEDEV:late:1"), 0);
        ASSERT_EQ(app.send_text("REMOVEDEV:held:2"), 0);
        // Waiting for the held answer also means that the "late" request, sent before it, has been
        // dealt with.
        ASSERT_TRUE(daemon.wait_for_held(1));
        // The short timeout keeps the filling loop quick: the send that finds the queue full gives
        // up after 20 ms with EAGAIN, which ends the loop.
        daemon.set_send_timeout(20ms);
        int e = 0;
        for (int i = 0; i < 1000 && e == 0; ++i) e = daemon.send(kApp, "DEVDOWN:fill");
        ASSERT_EQ(e, EAGAIN);
        // Answers into the full queue: the sender thread keeps trying far
        // longer than the test may run.
        daemon.set_send_timeout(600s);
        // Read before the five sends. The two earlier requests had indexes 0 and 1, so `before` is
        // 2 and the wait below is for index 6, the fifth new request. The pause must not come
        // earlier, or these requests could stay unread in the socket.
        const auto before = daemon.next_index();
        for (int i = 0; i < 5; ++i) ASSERT_EQ(app.send_text("REMOVEDEV:x:" + std::to_string(i)), 0);
        ASSERT_TRUE(daemon.wait_for([&](const Datagram &d) { return d.index >= before + 4; }));
        daemon.pause_reading();
    }  // must return: the test's time limit catches a hang
    EXPECT_FALSE(exists(kDaemonPath));
}

// ---------------------------------------------------------------------------

TEST(TestDaemonRecording, KeepsBytesSenderAndBothFormsOfFields) {
    TestDaemon daemon;
    AppSocket app;
    // The text holds an escaped colon in field 1, an empty field 3, and both an escaped colon and
    // an escaped backslash in field 5.
    const std::string text = "SETVAR:dev\\:1:42::var:a\\:b\\\\c";
    ASSERT_EQ(app.send_text(text), 0);
    auto d = daemon.wait_for_keyword("SETVAR");
    ASSERT_TRUE(d);
    const Datagram &r = d->front();
    EXPECT_EQ(r.bytes, frame(text));
    // Two more than the text: the marker in front and the NUL at the end.
    EXPECT_EQ(r.length, text.size() + 2);
    EXPECT_TRUE(r.well_framed());
    EXPECT_EQ(r.sender, app.path());
    EXPECT_EQ(r.text, text);
    // Both lists have five entries, as the empty field keeps its place. Raw and unescaped forms
    // differ in fields 1 and 5, where a\:b\\c turns into a:b\c.
    EXPECT_EQ(r.raw_fields, (std::vector<std::string>{"dev\\:1", "42", "", "var", "a\\:b\\\\c"}));
    EXPECT_EQ(r.fields, (std::vector<std::string>{"dev:1", "42", "", "var", "a:b\\c"}));
    EXPECT_EQ(r.field(1), "dev:1");
    EXPECT_EQ(r.raw_field(1), "dev\\:1");
    EXPECT_FALSE(r.has_field(6));
    EXPECT_EQ(r.field(6), "");
}

TEST(TestDaemonRecording, KeepsMalformedDatagramsAsTheyCame) {
    TestDaemon daemon;
    AppSocket app;
    // 70536 bytes with no NUL, larger than a record may hold, to show that the cut shortens the
    // bytes but not the recorded length.
    const Bytes big = [] {
        Bytes b(TestDaemon::kMaxRecord + 5000, 'x');
        b[0] = kMarker;
        return b;
    }();
    const std::vector<Bytes> sent = {{}, {0x80}, {0x80, 'A', 'B'}, {0x01, 'S', 'E', 'T', 0}, big};
    for (const auto &b : sent) ASSERT_EQ(app.send_bytes(b), 0);
    // The predicate accepts anything, so the empty datagram has to be counted as an arrival too,
    // and the order must match `sent`.
    auto got = daemon.wait_for_n([](const Datagram &) { return true; }, sent.size());
    ASSERT_TRUE(got);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Datagram &d = (*got)[i];
        EXPECT_EQ(d.length, sent[i].size());
        // For the big datagram this is 65536; the others are kept whole.
        const std::size_t kept = std::min(sent[i].size(), TestDaemon::kMaxRecord);
        EXPECT_EQ(d.bytes, Bytes(sent[i].begin(), sent[i].begin() + static_cast<std::ptrdiff_t>(kept)));
        EXPECT_FALSE(d.well_framed());
        EXPECT_EQ(d.sender, app.path());
    }
    EXPECT_EQ((*got)[2].text, "AB");
    // A wrong marker spoils the framing but not the parsing: the keyword is still read from byte
    // 1.
    EXPECT_EQ((*got)[3].keyword, "SET");
    // 65536 kept bytes less the marker; with no NUL found, the text runs to the end of what was
    // kept.
    EXPECT_EQ((*got)[4].text.size(), TestDaemon::kMaxRecord - 1);
    // Indexes are arrival numbers.
    for (std::size_t i = 1; i < got->size(); ++i) EXPECT_EQ((*got)[i].index, (*got)[i - 1].index + 1);
}

TEST(TestDaemonRecording, AnUnnamedSenderIsRecordedButNotAnswered) {
    TestDaemon daemon;
    // Unbound, so the daemon receives its request without a return address.
    AppSocket unnamed(kApp, false);
    AppSocket app;
    ASSERT_EQ(unnamed.send_text("REMOVEDEV:anon:1"), 0);
    ASSERT_EQ(app.send_text("REMOVEDEV:named:2"), 0);
    auto both = daemon.wait_for_keyword("REMOVEDEV", 2);
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)[0].sender, "");
    // Requests are answered in arrival order: had the unnamed one been
    // answered, its reply would be logged first.
    const auto sent = daemon.wait_for_sent(1);
    ASSERT_TRUE(sent);
    // The single reply the application gets must belong to the second request, in agreement with
    // the first entry of the sent log.
    auto r = app.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, frame("REMOVEDEV_RESP:named:2:0"));
    EXPECT_EQ((*sent)[0].bytes, frame("REMOVEDEV_RESP:named:2:0"));
    EXPECT_EQ((*sent)[0].to, app.path());
}

// ---------------------------------------------------------------------------

TEST(TestDaemonDefaultAnswers, EachRequestGetsItsReplyEchoingFieldsAsReceived) {
    TestDaemon daemon;
    // These are given plain. In the ADDDEV replies p:w must come out as p\:w and x\y as x\\y, with
    // the empty strings keeping their places as empty fields.
    daemon.set_device_strings({"8080", "usr", "p:w", "", "x\\y", ""});
    daemon.set_var("svc", "temp", "21:5");
    daemon.set_default_var_value("dflt");
    AppSocket app;
    // Fields 1 and 2 are echoed with their escapes untouched, so d\:x is not unescaped and escaped
    // again. GETVAR adds service, variable and the stored value, 21:5 going out as 21\:5, or
    // "dflt" when the pair is unknown. SETINFOP is answered as SETINFO_RESP, without the P. A bare
    // REMOVEDEV has no fields to echo, which gives two empty ones before the code.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ADDDEV:dev1:7:0:reg:extra:", "ADDDEV_RESP:dev1:7:0:8080:usr:p\\:w::x\\\\y:"},
        {"ADDDEV:d\\:x:8:3:r::a\\#b#c", "ADDDEV_RESP:d\\:x:8:0:8080:usr:p\\:w::x\\\\y:"},
        {"REMOVEDEV:dev\\:1:4294967295", "REMOVEDEV_RESP:dev\\:1:4294967295:0"},
        {"SETVAR:d:3:svc:other:v", "SETVAR_RESP:d:3:0"},
        {"GETVAR:d:5:svc:temp", "GETVAR_RESP:d:5:0:svc:temp:21\\:5"},
        {"GETVAR:d:6::unknown", "GETVAR_RESP:d:6:0::unknown:dflt"},
        {"GETVAR:d:7:s\\:1:t\\\\", "GETVAR_RESP:d:7:0:s\\:1:t\\\\:dflt"},
        {"SETINFOP:d:8:hello\\:world", "SETINFO_RESP:d:8:0"},
        {"SETINFOP:d:9:SETAUTH:u:p", "SETINFO_RESP:d:9:0"},
        {"REMOVEDEV", "REMOVEDEV_RESP:::0"},
    };
    // One request at a time, with its reply read before the next is sent, so a wrong reply is
    // reported under the request that caused it.
    for (const auto &[request, reply] : cases) {
        SCOPED_TRACE(request);
        ASSERT_EQ(app.send_text(request), 0);
        auto r = app.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(as_text(r->bytes), as_text(frame(reply)));
        EXPECT_EQ(r->sender, kDaemonPath);
    }
}

TEST(TestDaemonDefaultAnswers, NothingButRequestsIsAnswered) {
    TestDaemon daemon;
    AppSocket app;
    // The application's own replies, the daemon's own messages, a lower-case keyword, an unknown
    // one and an empty text. The lower-case entry shows that keywords are matched with case.
    const std::vector<std::string> silent = {"ACTION_RESP:d:1:0",
                                             "SETINFO_RESP:d:2:0",
                                             "DEVDOWN:d",
                                             "ACTION:d:1:a:b:c:d:e",
                                             "adddev:x:1:0:r::",
                                             "BOGUS:1",
                                             ""};
    for (const auto &t : silent) ASSERT_EQ(app.send_text(t), 0);
    ASSERT_EQ(app.send_text(kProbe), 0);
    EXPECT_TRUE(app.recv_until(kProbeReply).empty());
    // Seven silent texts and the probe: what gets no answer is still recorded.
    EXPECT_EQ(daemon.count(), silent.size() + 1);
}

TEST(TestDaemonDefaultAnswers, SetVarValueIsWhatGetVarReturns) {
    TestDaemon daemon;
    AppSocket app;
    ASSERT_EQ(app.send_text("SETVAR:d:1:svc:v:a\\:b"), 0);
    // The reply is awaited first so that the SETVAR has been handled by the time var() is asked.
    ASSERT_TRUE(app.recv());
    // The store keeps the plain value: a\:b arrived, a:b is stored, and the GETVAR reply below
    // escapes it again.
    EXPECT_EQ(daemon.var("svc", "v"), "a:b");
    ASSERT_EQ(app.send_text("GETVAR:d:2:svc:v"), 0);
    auto r = app.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(as_text(r->bytes), as_text(frame("GETVAR_RESP:d:2:0:svc:v:a\\:b")));
    // For an unknown pair var() gives nullopt; the default value appears in GETVAR replies but not
    // here.
    EXPECT_FALSE(daemon.var("svc", "other"));
}

// ---------------------------------------------------------------------------

struct ScriptCase {
    // `answer` is a function, so the handler builds a new Answer at every call. An empty
    // `expected` means that nothing may come back before the probe's reply.
    const char *name;
    std::string request;
    std::function<Answer()> answer;
    std::vector<Bytes> expected;
};

TEST(TestDaemonScriptedAnswers, HandlerDecidesWhatGoesBack) {
    const std::vector<ScriptCase> cases = {
        {"code", "SETVAR:d:1:s:v:x", [] { return Answer::with_code(5); }, {frame("SETVAR_RESP:d:1:5")}},
        {"empty code",
         "SETVAR:d:1:s:v:x",
         [] {
             // An empty code still leaves its separator, so the reply ends in a colon.
             Answer a;
             a.code = "";
             return a;
         },
         {frame("SETVAR_RESP:d:1:")}},
        {"extra fields",
         "GETVAR:d:2:s:v",
         [] {
             // Extra fields are not escaped by the daemon, so the backslash in the first one is
             // written here. They replace the usual service, variable and value.
             return Answer{}.fields({"a\\:b", "", "c"});
         },
         {frame("GETVAR_RESP:d:2:0:a\\:b::c")}},
        {"other keyword and fields",
         "GETVAR:d:2:s:v",
         [] {
             // `extra` is not set, so GETVAR's usual fields follow the code -1. The last is empty
             // because no default value was set, and because the SETVARs for s and v in the first
             // two cases, answered with code 5 and an empty code, are expected to store nothing.
             Answer a = Answer::with_code(-1);
             a.keyword = "getvar_resp";
             a.field1 = "e";
             a.field2 = "4294967295";
             return a;
         },
         {frame("getvar_resp:e:4294967295:-1:s:v:")}},
        {"request keyword unknown", "NEWREQ:d:3", [] { return Answer{}; }, {frame("NEWREQ_RESP:d:3:0")}},
        {"text", "SETVAR:d:1:s:v:x", [] { return Answer::with_text("ANY:x"); }, {frame("ANY:x")}},
        {"raw",
         "SETVAR:d:1:s:v:x",
         [] {
             // The bytes go out as they are, without a closing NUL. In the zero-byte case after
             // this one, {{}} stands for one empty datagram, unlike the {} of the "none" case,
             // which stands for no datagram.
             return Answer::with_raw({0x80, 'A'});
         },
         {{0x80, 'A'}}},
        {"zero bytes", "SETVAR:d:1:s:v:x", [] { return Answer::with_raw({}); }, {{}}},
        {"twice",
         "SETINFOP:d:9:i",
         [] { return Answer::with_code(3).twice(); },
         {frame("SETINFO_RESP:d:9:3"), frame("SETINFO_RESP:d:9:3")}},
        {"none", "ADDDEV:d:1:0:r::", [] { return Answer::none(); }, {}},
    };
    // One daemon serves the whole table, so variables stored in one case would be visible in later
    // ones. It is declared after `cases` and destroyed before it, since the last handler still
    // refers to an element of the table.
    TestDaemon daemon;
    AppSocket app;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        daemon.set_handler([&c](const Datagram &d) -> std::optional<Answer> {
            // The probe must fall through to the default policy, or its reply would not have the
            // expected bytes and recv_until would run into its timeout.
            if (d.field(1) == "probe") return std::nullopt;
            return c.answer();
        });
        ASSERT_EQ(app.send_text(c.request), 0);
        ASSERT_EQ(app.send_text(kProbe), 0);
        EXPECT_EQ(app.recv_until(kProbeReply), c.expected);
    }
    // A handler that threw would also send nothing, which could make the "none" case pass for the
    // wrong reason.
    EXPECT_TRUE(daemon.handler_errors().empty());
}

TEST(TestDaemonScriptedAnswers, AThrowingHandlerIsReportedAndTheDaemonGoesOn) {
    TestDaemon daemon;
    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.field(1) == "bad") throw std::runtime_error("boom");
        return std::nullopt;
    });
    AppSocket app;
    // The throwing request goes first, so the probe's reply shows that the receiving thread
    // survived the exception.
    ASSERT_EQ(app.send_text("SETVAR:bad:1:s:v:x"), 0);
    ASSERT_EQ(app.send_text(kProbe), 0);
    EXPECT_TRUE(app.recv_until(kProbeReply).empty());
    // Comparing the whole list also checks that the error was recorded once, and that the probe
    // added none.
    EXPECT_EQ(daemon.handler_errors(), std::vector<std::string>{"boom"});
}

TEST(TestDaemonScriptedAnswers, ADelayedAnswerHoldsBackNothingElse) {
    TestDaemon daemon;
    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        if (d.field(1) == "slow") return Answer{}.after(300ms);
        return std::nullopt;
    });
    AppSocket app;
    // The slow request is sent first on purpose: if the delay blocked the queue, its answer would
    // also arrive first.
    ASSERT_EQ(app.send_text("SETVAR:slow:1:s:v:x"), 0);
    ASSERT_EQ(app.send_text("SETVAR:fast:2:s:v:x"), 0);
    auto first = app.recv();
    auto second = app.recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, frame("SETVAR_RESP:fast:2:0"));
    EXPECT_EQ(second->bytes, frame("SETVAR_RESP:slow:1:0"));

    auto recs = daemon.received();
    auto sent = daemon.wait_for_sent(2);
    // Log and records run in different orders: recs[0] is the slow request, while (*sent)[1] is
    // its answer, sent last.
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_TRUE(sent);
    // The delay counts from receipt and the log entry is made after the send, so the difference
    // cannot be less than 300 ms.
    EXPECT_GE((*sent)[1].when - recs[0].when, 300ms);  // the delay was kept
    EXPECT_LT(recs[1].when, (*sent)[1].when);          // the second request was read meanwhile
}

TEST(TestDaemonScriptedAnswers, HeldAnswersGoOutInTheOrderReleased) {
    TestDaemon daemon;
    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        // Names starting with h are held; "probe" does not match and takes the default path.
        if (d.field(1).starts_with("h")) return Answer{}.held();
        return std::nullopt;
    });
    AppSocket app;
    for (const char *t : {"SETVAR:h1:1:s:v:x", "SETVAR:h2:2:s:v:x", "SETVAR:h3:3:s:v:x"}) {
        ASSERT_EQ(app.send_text(t), 0);
    }
    auto held = daemon.wait_for_held(3);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 3u);
    auto recs = daemon.received();
    for (std::size_t i = 0; i < 3; ++i) {
        // `request` carries the record's index, which is how a test finds the request behind a
        // held answer.
        EXPECT_EQ((*held)[i].request, recs[i].index);
        EXPECT_EQ((*held)[i].to, app.path());
    }

    ASSERT_EQ(app.send_text(kProbe), 0);
    EXPECT_TRUE(app.recv_until(kProbeReply).empty());  // nothing held leaks out

    // Released as h3, then h1. The second try on h1 fails because a release takes the answer out
    // of the held list, which leaves h2 alone for release_all() to count.
    EXPECT_TRUE(daemon.release((*held)[2].id));
    EXPECT_TRUE(daemon.release((*held)[0].id));
    EXPECT_FALSE(daemon.release((*held)[0].id));
    EXPECT_EQ(daemon.release_all(), 1u);
    std::vector<Bytes> got;
    for (int i = 0; i < 3; ++i) {
        auto r = app.recv();
        ASSERT_TRUE(r);
        got.push_back(r->bytes);
    }
    // The order is that of release, not of arrival or holding: h3, h1, then h2.
    EXPECT_EQ(got, (std::vector<Bytes>{frame("SETVAR_RESP:h3:3:0"), frame("SETVAR_RESP:h1:1:0"),
                                       frame("SETVAR_RESP:h2:2:0")}));
    EXPECT_TRUE(daemon.held().empty());
}

TEST(TestDaemonScriptedAnswers, DroppedHeldAnswersAreNeverSent) {
    TestDaemon daemon;
    daemon.set_handler([](const Datagram &d) -> std::optional<Answer> {
        // An answer held with two copies is still one entry in the held list, so two requests make
        // drop_held() return 2, not 4.
        if (d.field(1) == "h") return Answer::with_code(7).held().twice();
        return std::nullopt;
    });
    AppSocket app;
    ASSERT_EQ(app.send_text("SETVAR:h:1:s:v:x"), 0);
    ASSERT_EQ(app.send_text("SETVAR:h:2:s:v:x"), 0);
    ASSERT_TRUE(daemon.wait_for_held(2));
    EXPECT_EQ(daemon.drop_held(), 2u);
    EXPECT_EQ(daemon.release_all(), 0u);
    ASSERT_EQ(app.send_text(kProbe), 0);
    EXPECT_TRUE(app.recv_until(kProbeReply).empty());
}

// ---------------------------------------------------------------------------

TEST(TestDaemonSending, TextGoesOutFramedFromTheDaemonPath) {
    TestDaemon daemon;
    AppSocket app;
    ASSERT_EQ(daemon.send(kApp, "DEVDOWN:dev\\:1"), 0);
    auto r = app.recv();
    ASSERT_TRUE(r);
    // Spelled out byte by byte instead of calling frame(), so that a mistake in frame() would show
    // here.
    EXPECT_EQ(r->bytes, (Bytes{0x80, 'D', 'E', 'V', 'D', 'O', 'W', 'N', ':', 'd', 'e', 'v', '\\', ':', '1', 0}));
    EXPECT_EQ(r->sender, kDaemonPath);
    // Reading the log at once works here because send() does its work in the calling thread and
    // logs before it returns; an answer from the sending thread would need wait_for_sent().
    auto sent = daemon.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, app.path());
    EXPECT_EQ(sent[0].error, 0);
}

TEST(TestDaemonSending, RawBytesArriveExactly) {
    TestDaemon daemon;
    AppSocket app;
    Bytes big(9000, 'y');
    big[0] = kMarker;
    // From no bytes at all to 9000 without a NUL, plus a wrong marker: none of them may be framed,
    // cut or refused on the way.
    for (const Bytes &b : {Bytes{}, Bytes{0x80}, Bytes{0x80, 'A'}, Bytes{0x00, 'B', 0}, big}) {
        SCOPED_TRACE(b.size());
        ASSERT_EQ(daemon.send_raw(kApp, b), 0);
        auto r = app.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes, b);
    }
}

TEST(TestDaemonSending, FailuresGiveTheErrnoAndAreLogged) {
    TestDaemon daemon;
    // A leftover file under this name would turn the expected ENOENT into ECONNREFUSED.
    unlink(app_socket_path("tdnone").c_str());
    EXPECT_EQ(daemon.send("tdnone", "DEVDOWN:x"), ENOENT);
    {
        // The socket closes but its file stays behind: a stale file.
        const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        auto a = addr_of(app_socket_path("tdstale"));
        unlink(a.sun_path);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(s);
    }
    // The file exists but no socket is bound to it any more, which the kernel reports differently
    // from a missing file.
    EXPECT_EQ(daemon.send("tdstale", "DEVDOWN:x"), ECONNREFUSED);
    unlink(app_socket_path("tdstale").c_str());
    // The path would be 12 + 120 + 4 = 136 characters, more than a Unix socket address can hold.
    EXPECT_EQ(daemon.send(std::string(120, 'n'), "DEVDOWN:x"), ENAMETOOLONG);
    auto sent = daemon.sent();
    // The name that was too long is logged as well, although no socket address could be made for
    // it.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].error, ENOENT);
    EXPECT_EQ(sent[1].error, ECONNREFUSED);
}

TEST(TestDaemonSending, FromOtherSocketsForTheSenderCheck) {
    TestDaemon daemon;
    AppSocket app;
    // Two of the names differ from the daemon's path by one character at the end, one longer and
    // one shorter, so a sender check that compares just a prefix would be caught by them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // from (empty: unbound), sender seen by the application
        {TestDaemon::kOtherPath, TestDaemon::kOtherPath},
        {"/var/tmp/me_upnpd.ctl2", "/var/tmp/me_upnpd.ctl2"},
        {"/var/tmp/me_upnpd.ct", "/var/tmp/me_upnpd.ct"},
        {"", ""},
        {kDaemonPath, kDaemonPath},
    };
    for (const auto &[from, seen] : cases) {
        SCOPED_TRACE(from);
        ASSERT_EQ(daemon.send_from(from, kApp, "DEVDOWN:d"), 0);
        auto r = app.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes, frame("DEVDOWN:d"));
        EXPECT_EQ(r->sender, seen);
        // Sockets made for one send must take their files away again. The daemon's own path is
        // left out, since it has to remain.
        if (from != kDaemonPath && !from.empty()) {
            EXPECT_FALSE(exists(from));
        }
    }
    ASSERT_EQ(daemon.send_from_other(kApp, "SETINFOP:d:1:x"), 0);
    auto r = app.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sender, TestDaemon::kOtherPath);
    // The daemon still owns its path after sending "from" it.
    ASSERT_EQ(app.send_text("DEVDOWN:still"), 0);
    // The earlier DEVDOWN messages went to the application, not to the daemon, so the first one
    // recorded here must be the one just sent.
    EXPECT_TRUE(daemon.wait_for_keyword("DEVDOWN"));
}

TEST(TestDaemonSending, BuildersEscapeTextsButNotIdOrNumber) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {TestDaemon::action_text("dev\\:1", "17", "SetTarget", {{"NewTarget", "1"}, {"a:b", "c\\d"}},
                                 {"10.0.0.1:80", "x", "", "z"}),
         "ACTION:dev\\:1:17:10.0.0.1\\:80:x::z:SetTarget:NewTarget:1:a\\:b:c\\\\d"},
        {TestDaemon::action_text("d", "1", "Get"), "ACTION:d:1:192.168.1.2:0:uuid\\:peer:0:Get"},
        {TestDaemon::setinfop_text("d", "2", "k:v\\"), "SETINFOP:d:2:k\\:v\\\\"},
        {TestDaemon::setauth_text("d", "3", "us:er", ""), "SETINFOP:d:3:SETAUTH:us\\:er:"},
        {TestDaemon::devdown_text("d\\:x"), "DEVDOWN:d\\:x"},
    };
    for (const auto &[built, expected] : cases) EXPECT_EQ(built, expected);

    // Read back, the arguments come out plain and in pairs from field 8.
    const Datagram d = parse_datagram(frame(cases[0].first), 0, "");
    // Field 7 is the action, 8 and 9 the first pair, 10 and 11 the second, where c\\d has become
    // c\d again.
    EXPECT_EQ(d.field(7), "SetTarget");
    EXPECT_EQ(d.field(10), "a:b");
    EXPECT_EQ(d.field(11), "c\\d");
    EXPECT_EQ(d.field(3), "10.0.0.1:80");
}

TEST(TestDaemonSending, ConvenienceSendersAndRequestNumbers) {
    TestDaemon daemon;
    AppSocket app;
    const auto n1 = daemon.next_reqno();
    // Compared with the first number taken, not with a constant, so just the step of one is
    // checked.
    EXPECT_EQ(daemon.next_reqno(), n1 + 1);
    ASSERT_EQ(daemon.send_action(kApp, "d", "5", "Act", {{"n", "v"}}), 0);
    ASSERT_EQ(daemon.send_setinfop(kApp, "d", "6", "i"), 0);
    ASSERT_EQ(daemon.send_setauth(kApp, "d", "7", "u", "p"), 0);
    ASSERT_EQ(daemon.send_devdown(kApp, "d"), 0);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        auto r = app.recv();
        ASSERT_TRUE(r);
        got.push_back(as_text(r->bytes));
    }
    // The ACTION text is built with action_text(), whose exact form has its own test; what counts
    // here is that the senders use it and that the four messages arrive in the order sent.
    EXPECT_EQ(got, (std::vector<std::string>{as_text(frame(TestDaemon::action_text("d", "5", "Act", {{"n", "v"}}))),
                                             as_text(frame("SETINFOP:d:6:i")),
                                             as_text(frame("SETINFOP:d:7:SETAUTH:u:p")), as_text(frame("DEVDOWN:d"))}));
}

TEST(TestDaemonSending, WaitsWhileTheApplicationsQueueIsFull) {
    TestDaemon daemon;
    AppSocket app;
    // Short, because the last send of the filling loop has to wait it out in full before EAGAIN
    // ends the loop.
    daemon.set_send_timeout(50ms);
    int queued = 0;
    int e = 0;
    while (queued < 1000 && (e = daemon.send(kApp, "DEVDOWN:" + std::to_string(queued))) == 0) ++queued;
    ASSERT_EQ(e, EAGAIN);
    ASSERT_GT(queued, 0);

    // Room appears only after the send below has found the queue full (the
    // pause makes that likely; without it the check is merely weaker).
    std::vector<std::string> got;
    // The thread writes `got` and reads `queued`; the test leaves both alone until the join, so no
    // lock is needed.
    std::thread reader([&] {
        std::this_thread::sleep_for(50ms);
        // One more than `queued`, to include the "last" message. If a datagram fails to come,
        // recv() times out and the thread ends, so the size check fails instead of the join
        // hanging.
        for (int i = 0; i <= queued; ++i) {
            auto r = app.recv();
            if (!r) return;
            got.push_back(as_text(r->bytes));
        }
    });
    // Has to be much longer than the reader's 50 ms sleep, or the send below could give up before
    // there is room.
    daemon.set_send_timeout(10s);
    EXPECT_EQ(daemon.send(kApp, "DEVDOWN:last"), 0);
    reader.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(queued) + 1);
    // First and last entries together with the count show that the retried message was added
    // behind the queued ones and that none was lost.
    EXPECT_EQ(got.front(), as_text(frame("DEVDOWN:0")));
    EXPECT_EQ(got.back(), as_text(frame("DEVDOWN:last")));
}

// ---------------------------------------------------------------------------

TEST(TestDaemonFaults, PausedReadingLetsTheQueueFillAndResumeReadsItAll) {
    TestDaemon daemon;
    daemon.set_handler([](const Datagram &) { return std::optional<Answer>(Answer::none()); });
    AppSocket app;
    daemon.pause_reading();
    EXPECT_FALSE(daemon.reading());
    // The sends in the loop use MSG_DONTWAIT: with the reader paused, a blocking send into the
    // full queue would never return.
    int n = 0;
    int e = 0;
    while (n < 1000 && (e = app.send_text("DEVDOWN:" + std::to_string(n), MSG_DONTWAIT)) == 0) ++n;
    EXPECT_EQ(e, EAGAIN);
    ASSERT_GT(n, 0);
    // Nothing may be read while paused; a reader that slipped through would
    // take a datagram well within this window.
    EXPECT_FALSE(daemon.wait_for([](const Datagram &) { return true; }, 100ms));

    daemon.resume_reading();
    EXPECT_TRUE(daemon.reading());
    // `n` counts the successful sends, so each of them has to turn up; the one that got EAGAIN was
    // not queued.
    auto all = daemon.wait_for_n([](const Datagram &) { return true; }, static_cast<std::size_t>(n));
    ASSERT_TRUE(all);
    // Record i carries number i, so nothing was lost, repeated or reordered by the pause.
    for (int i = 0; i < n; ++i) EXPECT_EQ((*all)[static_cast<std::size_t>(i)].field(1), std::to_string(i));
    // Reading goes on as usual after the pause.
    ASSERT_EQ(app.send_text("DEVDOWN:after"), 0);
    EXPECT_TRUE(daemon.wait_for([](const Datagram &d) { return d.field(1) == "after"; }));
}

// ---------------------------------------------------------------------------

TEST(TestDaemonWaiting, CountsAndWaitsByKeywordInArrivalOrder) {
    TestDaemon daemon;
    // Nobody reads the application's socket in this test, so the requests are left unanswered to
    // keep its queue empty.
    daemon.set_handler([](const Datagram &) { return std::optional<Answer>(Answer::none()); });
    AppSocket app;
    for (const char *t :
         {"SETVAR:d:1:s:v:a", "GETVAR:d:2:s:v", "SETVAR:d:3:s:v:b", "GETVAR:d:4:s:v", "SETVAR:d:5:s:v:c"}) {
        ASSERT_EQ(app.send_text(t), 0);
    }
    auto setvars = daemon.wait_for_keyword("SETVAR", 3);
    ASSERT_TRUE(setvars);
    ASSERT_EQ(setvars->size(), 3u);
    EXPECT_EQ((*setvars)[0].field(2), "1");
    EXPECT_EQ((*setvars)[1].field(2), "3");
    EXPECT_EQ((*setvars)[2].field(2), "5");
    // The third SETVAR was sent last, so both GETVARs are already recorded and this returns at
    // once.
    ASSERT_TRUE(daemon.wait_for_keyword("GETVAR", 2));
    EXPECT_EQ(daemon.count(), 5u);
    EXPECT_EQ(daemon.count("GETVAR"), 2u);
    EXPECT_EQ(daemon.count("getvar"), 0u);
    // Field 5 of SETVAR:d:3:s:v:b is the value, and one request carries "b".
    EXPECT_EQ(daemon.count_if([](const Datagram &d) { return d.field(5) == "b"; }), 1u);
    // A fourth SETVAR is never sent: too few matches by the timeout give nullopt, not a shorter
    // list.
    EXPECT_FALSE(daemon.wait_for_keyword("SETVAR", 4, 50ms));
    EXPECT_FALSE(daemon.wait_for([](const Datagram &d) { return d.keyword == "ADDDEV"; }, 50ms));

    // Five datagrams took the indexes 0 to 4. clear() empties the records without touching the
    // counter, so the next one gets 5 and not 0.
    const auto mark = daemon.next_index();
    EXPECT_EQ(mark, 5u);
    daemon.clear();
    EXPECT_EQ(daemon.count(), 0u);
    EXPECT_TRUE(daemon.received().empty());
    ASSERT_EQ(app.send_text("SETVAR:d:6:s:v:d"), 0);
    auto fresh = daemon.wait_for_keyword("SETVAR");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->front().index, mark);
    EXPECT_EQ(fresh->front().field(2), "6");
}

TEST(TestDaemonWaiting, AClearWhileWaitingKeepsEarlierHitsAndSeesLaterOnes) {
    TestDaemon daemon;
    AppSocket app;
    ASSERT_EQ(app.send_text("DEVDOWN:a"), 0);
    ASSERT_TRUE(daemon.wait_for_keyword("DEVDOWN"));
    // Set inside the predicate on the waiter's thread and polled by the test, hence atomic. It
    // tells the test that the waiter has already examined the first datagram, so the clear()
    // cannot come too early.
    std::atomic<bool> saw_a{false};
    std::optional<std::vector<Datagram>> result;
    std::thread waiter([&] {
        result = daemon.wait_for_n(
            [&](const Datagram &d) {
                if (d.field(1) == "a") saw_a = true;
                return d.keyword == "DEVDOWN";
            },
            2, 5s);
    });
    while (!saw_a) std::this_thread::yield();
    daemon.clear();  // the waiter now waits with one hit that is no longer recorded
    ASSERT_EQ(app.send_text("DEVDOWN:b"), 0);
    // `result` is written by the waiter, so it may be read only after the join.
    waiter.join();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)[0].field(1), "a");
    EXPECT_EQ((*result)[1].field(1), "b");
}

// ---------------------------------------------------------------------------

TEST(TestDaemonConcurrency, ManyApplicationsExchangeRequestsAtOnce) {
    TestDaemon daemon;
    constexpr int kApps = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int a = 0; a < kApps; ++a) {
        // `a` is copied because the loop changes it; the rest is shared by reference, which holds
        // because the threads are joined before those variables go away.
        threads.emplace_back([&, a] {
            // A name of its own for each thread; with a shared one the sockets would unlink each
            // other's files and replies would go astray.
            AppSocket app("tdtest" + std::to_string(a));
            for (int i = 0; i < kEach; ++i) {
                const std::string tail = std::to_string(a) + ":" + std::to_string(i);
                // With d and the tail 2:17 the request has d2 as field 1 and 17 as field 2. Each
                // thread waits for its reply before sending again, so it never has more than one
                // request open and a mixed-up reply fails the comparison.
                if (app.send_text("SETVAR:d" + tail + ":s:v:x") != 0) return;
                auto r = app.recv();
                if (r && r->bytes == frame("SETVAR_RESP:d" + tail + ":0")) ++good;
            }
        });
    }
    // Readers beside the writers, for the race checker.
    std::size_t seen = 0;
    // Ends when all 200 requests are recorded or all 200 replies were right, whichever is noticed
    // first.
    while (seen < static_cast<std::size_t>(kApps * kEach) && good < kApps * kEach) {
        seen = daemon.received().size();
        (void)daemon.count("SETVAR");
        (void)daemon.sent();
        std::this_thread::yield();
        // Nothing is cleared here, so with `seen` records the next one has index `seen`. If none
        // comes within a second the loop stops, and a writer that gave up early leads to failed
        // checks instead of a hang.
        if (!daemon.wait_for([&](const Datagram &d) { return d.index >= seen; }, 1s)) break;
    }
    // The totals below are final only once the writers have finished, as the loop above may leave
    // before that.
    for (auto &t : threads) t.join();
    EXPECT_EQ(good, kApps * kEach);
    EXPECT_EQ(daemon.count("SETVAR"), static_cast<std::size_t>(kApps * kEach));
    std::set<std::string> senders;
    for (const auto &d : daemon.received()) senders.insert(d.sender);
    // Four distinct paths show that requests arriving side by side were recorded with their own
    // senders.
    EXPECT_EQ(senders.size(), static_cast<std::size_t>(kApps));
}

}  // namespace
