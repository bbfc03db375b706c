// URL support end to end: the embedded web server started from the daemon's
// device strings, documents published and fetched by real HTTP clients on
// loopback (raw sockets, and curl for Digest), credentials from the
// application and from the daemon, bad clients, and the server's stop.
#include "callback_recorder.h"
#include "http_client.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace upnpapi_test;
using namespace std::chrono_literals;

// ---- HTTP over loopback ----------------------------------------------------

struct Target {
    // IPv4 unless the host was written in brackets.
    int family = AF_INET;
    // Without the brackets of an IPv6 address.
    std::string host;
    uint16_t port = 0;
    // Starts with the slash, so it can go into a request line as it is.
    std::string path;
};

// "http://HOST:PORT/PATH" as the library builds it; HOST may be "[v6]".
std::optional<Target> parse_url(const std::string &url) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos) return std::nullopt;
    std::string hostport = url.substr(scheme.size(), slash - scheme.size());
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives host "[::1]" and port 8080.
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    Target t;
    t.host = hostport.substr(0, colon);
    if (!t.host.empty() && t.host.front() == '[') {
        t.family = AF_INET6;
        t.host = t.host.substr(1, t.host.size() - 2);
    }
    // atoi gives 0 for text that is no number, the same value port() uses for no server.
    t.port = static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1));
    t.path = url.substr(slash);
    return t;
}

// GET of a URL that UpnpapiCreateFullURL built, over IPv4 loopback.
Reply get_url(const std::string &url, const std::string &extra = "") {
    auto t = parse_url(url);
    // A URL that does not parse, such as the empty one full_url() gives on failure, ends in a
    // default Reply without any request. An IPv6 URL does too, because roundtrip() is given only a
    // port.
    if (!t || t->family != AF_INET) return {};
    return roundtrip(t->port, http_request("GET", t->path, extra));
}

// Digest needs a second request that answers the server's challenge, which curl does by itself.
// Without curl the result is -1, which matches no HTTP status.
int curl_digest_status(const std::string &url, const std::string &user, const std::string &password) {
    auto r = curl({"--digest", "-u", user + ":" + password, url});
    EXPECT_TRUE(r) << "curl is needed for Digest";
    return r ? r->status : -1;
}

// True only when the connect was actively refused, which means nobody listens there. Any other
// connect error gives false.
bool connection_refused(uint16_t port) {
    Client c(port);
    return !c.connected() && c.connect_errno() == ECONNREFUSED;
}

// A NUL and a high byte on purpose: a document is bytes, not text.
constexpr char kDescRaw[] = "<?xml version=\"1.0\"?>\n<root>\0binary\xff</root>\n";
// The length is passed because a constructor from a plain C string would stop at the NUL inside.
// The 1 taken off is the literal's own terminator.
const std::string kDesc(kDescRaw, sizeof kDescRaw - 1);

// Runs f on a thread of its own; a call that does not come back in time is a
// hang, which would otherwise only show as the harness's time-out.
void within(std::chrono::seconds limit, const char *what, std::function<void()> f) {
    // Shared between caller and worker, so the promise lives as long as either still uses it. f
    // must not throw: an exception that leaves a thread function ends the process.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([f = std::move(f), done] {
        f();
        done->set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        // Recorded before the abort, so that the output names the call that hung.
        ADD_FAILURE() << what << " still blocked after " << limit.count() << " s";
        std::abort();  // the blocked thread cannot be ended cleanly
    }
    worker.join();
}

// ---- the fixture -------------------------------------------------------------

class Url : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Port 0 lets the kernel choose a free port, which port() reads back from a built URL. The
        // first string is the listen setting, the second and third are user and password. Tests
        // that need others set them before they register a device.
        daemon().set_device_strings({"127.0.0.1:0", "", "", "", "", ""});
    }
    void TearDown() override {
        // Devices go before the base class shuts down. Results are ignored, because a test may
        // have ended halfway; a handle that no longer exists must have been taken off the list
        // with forget().
        for (UpnpapiDevice *d : devices_) UpnpapiRemoveDevice(d);
        LibraryTest::TearDown();
    }

    // Without a context the device gets no action callback. A handle is listed for TearDown only
    // if the registration gave one.
    UpnpapiDevice *register_device(const char *id = "dev", void *context = nullptr) {
        UpnpapiDevice *d = add_device(id, context ? CallbackRecorder::action : nullptr, context);
        if (d) devices_.push_back(d);
        return d;
    }
    // The handle is gone (removed, or destroyed after the daemon took it down).
    void forget(UpnpapiDevice *d) { std::erase(devices_, d); }
    void remove_device(UpnpapiDevice *d) {
        EXPECT_EQ(UpnpapiRemoveDevice(d), UPNPAPI_OK);
        // Dropped even if the removal failed, so TearDown does not try the same handle a second
        // time.
        forget(d);
    }

    static std::string full_url(const char *path, const char *address = "127.0.0.1", int secure = 0) {
        char buffer[256] = "";
        // Everything but full success gives an empty string, a URL cut to the buffer included.
        if (UpnpapiCreateFullURL(path, address, secure, buffer, sizeof buffer) != UPNPAPI_OK) return {};
        return buffer;
    }
    // 0 when no server runs, because full_url() is then empty and does not parse. A test that
    // needs the port after a stop has to read it before.
    static uint16_t port() {
        auto t = parse_url(full_url("/"));
        return t ? t->port : 0;
    }
    static int publish(const char *path, const std::string &data, uint32_t flags = 0) {
        // Passes the size of the string, so NUL bytes are published like any others.
        return UpnpapiSetDataForURL(path, data.data(), static_cast<uint32_t>(data.size()), flags);
    }
    static std::optional<std::string> content(const char *path) {
        // The call reports the full length of a document even when it copied less, so the buffer
        // has to be larger than any document read through this helper. No document and no running
        // server both give nullopt.
        std::string buffer(70000, '\0');
        uint32_t length = 0;
        if (UpnpapiGetDataFromURL(path, buffer.data(), static_cast<uint32_t>(buffer.size()), &length) != UPNPAPI_OK)
            return std::nullopt;
        buffer.resize(length);
        return buffer;
    }
    // With no device left, a start is refused as running (1) until URL
    // support has ended, then for want of a device (5).
    static bool wait_url_support_ended() {
        // Up to 500 tries 10 ms apart, about 5 s. Call it only with no device left: with one, the
        // probe itself would start a new server instead of being refused.
        for (int i = 0; i < 500; ++i) {
            if (UpnpapiInitURLSupport(nullptr, nullptr, 0) == UPNPAPI_ERR_NOT_FOUND) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits for the library's answer to the daemon's info message reqno.
    std::optional<Datagram> info_answer(const std::string &reqno) {
        return daemon().wait_for(
            [reqno](const Datagram &d) { return d.keyword == "SETINFO_RESP" && d.field(2) == reqno; });
    }

    // The handles TearDown still has to remove.
    std::vector<UpnpapiDevice *> devices_;
};

// ---- start -------------------------------------------------------------------

TEST_F(Url, StartNeedsADeviceRunsOnceAndKeepsTheFirstCredentials) {
    // The '#' shows afterwards whether a refused call wrote to the buffer.
    char buffer[64] = "#";
    uint32_t length = 0;
    EXPECT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_ERR_NOT_FOUND);
    EXPECT_EQ(UpnpapiCreateFullURL(nullptr, nullptr, 0, nullptr, 0), UPNPAPI_ERR_FAILED) << "not running comes first";
    EXPECT_EQ(UpnpapiCreateFullURL("/", "127.0.0.1", 0, buffer, sizeof buffer), UPNPAPI_ERR_FAILED);
    EXPECT_STREQ(buffer, "#");
    EXPECT_EQ(UpnpapiSetDataForURL("/x.xml", "x", 1, 0), UPNPAPI_ERR_FAILED);
    EXPECT_EQ(UpnpapiGetDataFromURL("/x.xml", buffer, sizeof buffer, &length), UPNPAPI_ERR_FAILED);

    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_OK);
    // A second start is refused while the server runs, and its credentials must leave no trace.
    // The two requests below check that from the client's side.
    EXPECT_EQ(UpnpapiInitURLSupport("other", "pw", 0), UPNPAPI_ERR_FAILED);
    ASSERT_EQ(publish("/p.xml", kDesc, UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
    const std::string url = full_url("/p.xml");
    EXPECT_EQ(get_url(url, basic("u", "p")).status, 200);
    EXPECT_EQ(get_url(url, basic("other", "pw")).status, 401) << "the second start changed the credentials";
}

TEST_F(Url, ConcurrentStartsHaveExactlyOneWinner) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        UpnpapiDevice *d = register_device();
        ASSERT_TRUE(d);
        constexpr int kThreads = 6;
        std::atomic<int> ready{0};
        // -1 is neither of the results counted below, so a thread that stored nothing would show
        // in the counts.
        std::vector<int> results(kThreads, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // Each thread reports in and then spins until all six have, so that the starts
                // overlap instead of running one after the other.
                ready++;
                while (ready.load() < kThreads) std::this_thread::yield();
                // Each thread writes only its own element and the vector does not grow, so no lock
                // is needed; join() makes the values visible.
                results[i] = UpnpapiInitURLSupport("u", "p", 0);
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(std::count(results.begin(), results.end(), UPNPAPI_OK), 1);
        // One success and five refusals account for all six threads, which leaves no room for a
        // third kind of result.
        EXPECT_EQ(std::count(results.begin(), results.end(), UPNPAPI_ERR_FAILED), kThreads - 1);
        ASSERT_EQ(publish("/c.xml", "c"), UPNPAPI_OK);
        EXPECT_EQ(get_url(full_url("/c.xml")).body, "c");
        // Read while the server runs, as port() gives 0 once it has stopped.
        const uint16_t old_port = port();
        remove_device(d);
        ASSERT_TRUE(wait_url_support_ended());
        EXPECT_TRUE(connection_refused(old_port)) << "a second server thread still listens";
    }
}

// Every row starts a server of its own and tries it with no credentials, the right ones and wrong
// ones. A protected document stays closed in each case, even where the start ended up with no
// credentials at all.
TEST_F(Url, CredentialsAndFlagsReachTheWebServer) {
    struct Case {
        const char *what;
        const char *device_user, *device_password;  // the daemon's second and third strings
        const char *user, *password;
        uint32_t flags;
        const char *good_user, *good_password;  // null: no credentials, protected ones closed to all
        bool all;                               // every URL protected
        bool digest;
    };
    // Flag 1 protects every URL, flag 2 selects Digest, and 16 has no effect: 19 is 16 + 2 + 1 and
    // acts as 3. Credentials count only with a password. A password without a user name goes with
    // "trel", and the device's strings serve only when the application gave neither.
    const Case cases[] = {
        {"user and password, Basic", "", "", "u", "p", 0, "u", "p", false, false},
        {"password alone: default user", "", "", nullptr, "p", 0, "trel", "p", false, false},
        {"empty user: default user", "", "", "", "p", 0, "trel", "p", false, false},
        {"user alone: no credentials", "", "", "u", nullptr, 0, nullptr, nullptr, false, false},
        {"nothing given: the device's strings", "du", "dp", nullptr, nullptr, 0, "du", "dp", false, false},
        {"given ones win over the device's", "du", "dp", "u", "p", 0, "u", "p", false, false},
        {"nothing given, device has none: no credentials", "", "", nullptr, nullptr, 0, nullptr, nullptr, false, false},
        {"no credentials with flag 1: every URL closed", "", "", nullptr, nullptr, 1, nullptr, nullptr, true, false},
        {"no credentials with Digest", "", "", nullptr, nullptr, 2, nullptr, nullptr, false, true},
        {"device's user alone: no credentials", "du", "", nullptr, nullptr, 0, nullptr, nullptr, false, false},
        {"flag 1 protects every URL", "", "", "u", "p", 1, "u", "p", true, false},
        {"flag 2 selects Digest", "", "", "u", "p", 2, "u", "p", false, true},
        {"flags 19 act as 3", "", "", "u", "p", 19, "u", "p", true, true},
        {"flag 16 alone acts as 0", "", "", "u", "p", 16, "u", "p", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the registration, so the device of this row comes with this row's strings.
        daemon().set_device_strings({"127.0.0.1:0", c.device_user, c.device_password, "", "", ""});
        UpnpapiDevice *d = register_device();
        ASSERT_TRUE(d);
        ASSERT_EQ(UpnpapiInitURLSupport(c.user, c.password, c.flags), UPNPAPI_OK);
        ASSERT_EQ(publish("/p.xml", "protected", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
        ASSERT_EQ(publish("/o.xml", "open"), UPNPAPI_OK);
        const std::string p = full_url("/p.xml"), o = full_url("/o.xml"), missing = full_url("/missing.xml");
        const bool auth = c.good_user != nullptr;

        // Protected stays protected, with credentials or without.
        Reply anonymous = get_url(p);
        EXPECT_EQ(anonymous.status, 401);
        // Both names are compared over six characters, hence the blank after "Basic".
        EXPECT_EQ(anonymous.header("www-authenticate").substr(0, 6), c.digest ? "Digest" : "Basic ");
        EXPECT_EQ(get_url(o).status, c.all ? 401 : 200);
        // With every URL protected, a missing document answers 401 like an existing one; otherwise
        // it is a plain 404.
        EXPECT_EQ(get_url(missing).status, c.all ? 401 : 404);
        if (!auth) {
            // No credentials must not turn into an empty password: each likely user name is tried
            // with one.
            for (const char *user : {"trel", "u", "du", "admin", ""})
                EXPECT_EQ(get_url(p, basic(user, "")).status, 401) << "'" << user << ":' got in";
        }
        if (auth && !c.digest) {
            Reply good = get_url(p, basic(c.good_user, c.good_password));
            EXPECT_EQ(good.status, 200);
            EXPECT_EQ(good.body, "protected");
            // One character too many in the password, and in the next request in the user name, so
            // a comparison of only a part of either would be noticed.
            EXPECT_EQ(get_url(p, basic(c.good_user, std::string(c.good_password) + "x")).status, 401);
            EXPECT_EQ(get_url(p, basic("x" + std::string(c.good_user), c.good_password)).status, 401);
        }
        if (auth && c.digest) {
            EXPECT_EQ(curl_digest_status(p, c.good_user, c.good_password), 200);
            EXPECT_EQ(curl_digest_status(p, c.good_user, "wrong"), 401);
            EXPECT_EQ(get_url(p, basic(c.good_user, c.good_password)).status, 401) << "Basic is not accepted";
        }
        remove_device(d);
        // The next row's start would be refused as running if this server had not ended yet.
        ASSERT_TRUE(wait_url_support_ended());
    }
}

TEST_F(Url, TheNewestDeviceSuppliesTheStrings) {
    // The strings change between the two registrations, and both devices stay registered. The
    // start then has to take the pair that came with the second one, and the first pair must not
    // work beside it.
    daemon().set_device_strings({"127.0.0.1:0", "old", "oldpw", "", "", ""});
    ASSERT_TRUE(register_device("older"));
    daemon().set_device_strings({"127.0.0.1:0", "new", "newpw", "", "", ""});
    ASSERT_TRUE(register_device("newer"));
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    ASSERT_EQ(publish("/p.xml", "x", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("new", "newpw")).status, 200);
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("old", "oldpw")).status, 401);
}

// ---- documents ---------------------------------------------------------------

TEST_F(Url, ADescriptionIsServedAtTheUrlThatWasBuilt) {
    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    ASSERT_EQ(publish("/desc.xml", kDesc), UPNPAPI_OK);
    // Published with a leading slash but asked for without one: both forms have to name the same
    // document.
    const std::string url = full_url("desc.xml");
    ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(port()) + "/desc.xml");

    Reply raw = get_url(url);
    EXPECT_EQ(raw.status, 200);
    // The body includes the NUL and the high byte of kDesc, so one that was handled as text would
    // come out different.
    EXPECT_EQ(raw.body, kDesc);
    EXPECT_EQ(raw.header("content-type"), "text/xml; charset=\"utf-8\"");
    auto by_curl = curl({url});
    ASSERT_TRUE(by_curl) << "curl is needed";
    EXPECT_EQ(by_curl->status, 200);
    EXPECT_EQ(by_curl->body, kDesc);
    EXPECT_EQ(by_curl->content_type, "text/xml; charset=\"utf-8\"");

    EXPECT_EQ(content("/desc.xml"), kDesc);
    char small[8];
    // Filled so that the byte right behind the five allowed ones can be checked.
    std::memset(small, '#', sizeof small);
    uint32_t length = 0;
    // A document cut to the buffer is still a success here, and the reported length tells the
    // caller. UpnpapiCreateFullURL, by contrast, returns an error when it cuts.
    ASSERT_EQ(UpnpapiGetDataFromURL("/desc.xml", small, 5, &length), UPNPAPI_OK);
    EXPECT_EQ(length, kDesc.size()) << "the full length, whatever the buffer";
    EXPECT_EQ(std::string(small, 5), kDesc.substr(0, 5));
    EXPECT_EQ(small[5], '#') << "nothing beyond the given size is written";

    // Publishing the same path again replaces the document at once, and the URL built before stays
    // valid.
    ASSERT_EQ(publish("/desc.xml", "<v2/>"), UPNPAPI_OK);
    EXPECT_EQ(get_url(url).body, "<v2/>");
    ASSERT_EQ(UpnpapiSetDataForURL("/desc.xml", nullptr, 0, 0), UPNPAPI_OK) << "size 0 withdraws";
    EXPECT_EQ(get_url(url).status, 404);
    EXPECT_EQ(UpnpapiGetDataFromURL("/desc.xml", small, sizeof small, &length), UPNPAPI_ERR_RESOURCE);
}

// Descriptors past 1024, where a select() set ends: with 1100 taken before
// the start, every socket of the web server lies above that, and it serves
// as usual. (The control socket was opened before, by the fixture.)
TEST_F(Url, TheWebServerServesWithDescriptorsAbove1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // 1300 leaves room above the 1100 descriptors taken here for those of the server, the clients
    // and curl.
    if (limit.rlim_max < 1300) GTEST_SKIP() << "the hard descriptor limit is below 1300";
    rlimit raised = limit;
    // Only the soft limit is raised, which needs no privilege, and it is never lowered if it was
    // higher already.
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1300);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> taken;
    // open() returns the lowest free descriptor, so when 1100 comes up, every number below it is
    // in use and a new socket has to lie above.
    while (taken.empty() || taken.back() < 1100) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    ASSERT_GE(taken.back(), 1100);

    ASSERT_TRUE(register_device());
    // EXPECT instead of ASSERT from here, so that a failure still reaches the cleanup at the end.
    EXPECT_EQ(UpnpapiInitURLSupport("u", "p", UPNPAPI_URL_AUTH_DIGEST), UPNPAPI_OK);
    EXPECT_EQ(publish("/desc.xml", kDesc), UPNPAPI_OK);
    EXPECT_EQ(publish("/p.xml", "protected", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
    for (int i = 0; i < 3; ++i) {
        Reply r = get_url(full_url("/desc.xml"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kDesc);
    }
    EXPECT_EQ(curl_digest_status(full_url("/p.xml"), "u", "p"), 200);
    EXPECT_EQ(content("/desc.xml"), kDesc);

    for (int fd : taken) close(fd);
    // The limit belongs to the whole process, so later tests in it would inherit the raised one.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Url, ALargeDocumentArrivesByteForByte) {
    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    std::string big(512 * 1024, '\0');
    // The i / 7 part keeps the pattern from repeating every 256 bytes, so a block that is lost,
    // doubled or moved shows. Byte 1 is 131, byte 2 is 262 & 255 = 6, and byte 7 is 918 & 255 =
    // 150.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    ASSERT_EQ(publish("/icon.png", big), UPNPAPI_OK);
    Reply r = get_url(full_url("/icon.png"));
    EXPECT_EQ(r.status, 200);
    // The type follows the ending of the path; the documents ending in .xml are served as
    // text/xml.
    EXPECT_EQ(r.header("content-type"), "image/png");
    // Compared outside EXPECT_EQ, which would print half a megabyte on a mismatch.
    EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
}

TEST_F(Url, RequestsFromManyThreadsEachGetTheirOwnResult) {
    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    constexpr int kThreads = 4;
    // The threads only count what went wrong, and the one assertion comes after the join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // One path per thread: nobody else writes it, so any other text read back is a result
            // that went to the wrong caller.
            const std::string path = "/t" + std::to_string(t) + ".xml";
            char buffer[64];
            uint32_t length = 0;
            for (int i = 0; i < 50; ++i) {
                const std::string text = "thread " + std::to_string(t) + " pass " + std::to_string(i);
                // Odd threads also ask for what is not there, so that
                // failures and successes interleave.
                if (publish(path.c_str(), text) != UPNPAPI_OK) wrong++;
                if (t % 2 &&
                    UpnpapiGetDataFromURL("/absent.xml", buffer, sizeof buffer, &length) != UPNPAPI_ERR_RESOURCE)
                    wrong++;
                // Cleared so that the text of the pass before cannot be taken for this one's.
                std::memset(buffer, 0, sizeof buffer);
                if (UpnpapiGetDataFromURL(path.c_str(), buffer, sizeof buffer, &length) != UPNPAPI_OK ||
                    std::string(buffer, length) != text)
                    wrong++;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Url, FullUrlsForEachAddressPathAndBuffer) {
    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    const std::string p = std::to_string(port());
    ASSERT_NE(p, "0");
    struct Case {
        const char *what;
        const char *path, *address;
        int secure;
        uint32_t size;  // of a 64-byte buffer
        bool null_buffer;
        int result;
        std::string text;  // the buffer afterwards; "#" when untouched
    };
    const Case cases[] = {
        {"leading slash", "/desc.xml", "192.168.1.2", 0, 64, false, 0, "http://192.168.1.2:" + p + "/desc.xml"},
        {"no leading slash", "desc.xml", "192.168.1.2", 0, 64, false, 0, "http://192.168.1.2:" + p + "/desc.xml"},
        {"empty path", "", "10.0.0.1", 0, 64, false, 0, "http://10.0.0.1:" + p + "/"},
        {"IPv6 in brackets", "/a", "::1", 0, 64, false, 0, "http://[::1]:" + p + "/a"},
        {"IPv6 full", "a", "2001:db8::5", 0, 64, false, 0, "http://[2001:db8::5]:" + p + "/a"},
        {"IPv6 zone, escaped", "a", "fe80::1%lo", 0, 64, false, 0, "http://[fe80::1%25lo]:" + p + "/a"},
        {"cut to the buffer, and said so", "/desc.xml", "192.168.1.2", 0, 10, false, 10, "http://19"},
        {"room for the terminator only", "/x", "192.168.1.2", 0, 1, false, 10, ""},
        {"no HTTPS port", "/x", "192.168.1.2", 1, 64, false, 1, "#"},
        {"a host name is no address", "/x", "host.example", 0, 64, false, 1, "#"},
        {"address with a port", "/x", "192.168.1.2:80", 0, 64, false, 1, "#"},
        {"empty address", "/x", "", 0, 64, false, 1, "#"},
        {"no path", nullptr, "192.168.1.2", 0, 64, false, 9, "#"},
        {"no address", "/x", nullptr, 0, 64, false, 9, "#"},
        {"no buffer", "/x", "192.168.1.2", 0, 64, true, 9, "#"},
        {"size 0", "/x", "192.168.1.2", 0, 0, false, 9, "#"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[64];
        std::memset(buffer, 0, sizeof buffer);
        // All zero behind the '#', so an untouched buffer reads as exactly "#", even in the rows
        // that pass no buffer or size 0.
        buffer[0] = '#';
        EXPECT_EQ(UpnpapiCreateFullURL(c.path, c.address, c.secure, c.null_buffer ? nullptr : buffer, c.size),
                  c.result);
        EXPECT_EQ(std::string(buffer), c.text);
    }
    // What was built is where the server is.
    ASSERT_EQ(publish("/built.xml", "b"), UPNPAPI_OK);
    EXPECT_EQ(get_url(full_url("built.xml")).body, "b");
}

// With no server running, a null path gives a different error in each call, which shows what each
// one checks first. Once the server runs, both report the parameter.
TEST_F(Url, DataCallsCheckTheirArgumentsInTheirOwnOrder) {
    char buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(UpnpapiSetDataForURL(nullptr, "x", 1, 0), UPNPAPI_ERR_PARAM) << "the text is checked first";
    EXPECT_EQ(UpnpapiGetDataFromURL(nullptr, buffer, sizeof buffer, &length), UPNPAPI_ERR_FAILED)
        << "running is checked first";

    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_OK);
    EXPECT_EQ(UpnpapiSetDataForURL(nullptr, "x", 1, 0), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiGetDataFromURL(nullptr, buffer, sizeof buffer, &length), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpapiGetDataFromURL("/nothing.xml", buffer, sizeof buffer, &length), UPNPAPI_ERR_RESOURCE);
    // Dot segments, a query and an empty path cannot be published; each is refused as a resource
    // error, not as a parameter error.
    for (const char *refused : {"/a/../b.xml", "/./b.xml", "/b.xml?q=1", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(publish(refused, "x"), UPNPAPI_ERR_RESOURCE);
    }
    // A null pointer is accepted only with size 0, where it withdraws the document.
    EXPECT_EQ(UpnpapiSetDataForURL("/data.xml", nullptr, 4, 0), UPNPAPI_ERR_RESOURCE) << "no data";

    // 17 arrives as 1: protected, not writable.
    ASSERT_EQ(publish("/f17.xml", "seventeen", 17), UPNPAPI_OK);
    const std::string url = full_url("/f17.xml");
    EXPECT_EQ(get_url(url).status, 401);
    EXPECT_EQ(get_url(url, basic("u", "p")).body, "seventeen");
    auto t = parse_url(url);
    ASSERT_TRUE(t);
    // Correct credentials, so the 405 comes from the missing write permission and not from the
    // protection.
    EXPECT_EQ(roundtrip(t->port, http_request("PUT", t->path, basic("u", "p"), "new")).status, 405);
    EXPECT_EQ(content("/f17.xml"), "seventeen");
}

// ---- bad clients -------------------------------------------------------------

TEST_F(Url, BadRequestsGetAnErrorAndTheLibraryKeepsWorking) {
    // Every row is a connection of its own to one server that runs through the whole test. After
    // each, a read through the library shows that the server thread still works and that the
    // writable document has not changed.
    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_OK);
    ASSERT_EQ(publish("/desc.xml", kDesc), UPNPAPI_OK);
    ASSERT_EQ(publish("/up.xml", "original", UPNPAPI_URL_WRITABLE), UPNPAPI_OK);
    ASSERT_EQ(publish("/p.xml", "protected", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
    const uint16_t server = port();
    ASSERT_NE(server, 0);

    // Connects and never sends anything, through all that follows.
    Client idle(server);
    ASSERT_TRUE(idle.connected());

    const std::string huge_path = "/" + std::string(100000, 'a') + ".xml";
    const std::string huge_header = "X-Filler: " + std::string(100000, 'h') + "\r\n";
    // Above the upload limit, as the 413 expected below shows. The document it is sent to is
    // writable, so only the size can be the reason.
    const std::string big_body(70000, 'b');
    struct Case {
        const char *what;
        std::string raw;
        std::set<int> statuses;  // 0: the server closed without an answer
    };
    // Where a row lists several statuses, any of these refusals will do; 0 stands among them where
    // the server may just close the connection.
    const Case cases[] = {
        {"unknown path", http_request("GET", "/missing.xml"), {404}},
        {"dot-dot segment", http_request("GET", "/x/../desc.xml"), {400}},
        {"escaped dot-dot segment", http_request("GET", "/x/%2e%2e/desc.xml"), {400}},
        {"dot-dot above the root", http_request("GET", "/../desc.xml"), {400}},
        {"over-long URL", http_request("GET", huge_path), {400, 414, 431, 0}},
        {"over-long header", http_request("GET", "/desc.xml", huge_header), {400, 413, 431, 0}},
        {"over-size upload", http_request("PUT", "/up.xml", "", big_body), {413}},
        {"over-size upload without a length",
         "POST /up.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [&] {
                 std::string chunks;
                 // Chunk sizes are hexadecimal: 1000 is 4096 bytes, and 20 chunks make 81920. No
                 // length is announced, so the server can notice the excess only while the body
                 // arrives.
                 for (int i = 0; i < 20; ++i) chunks += "1000\r\n" + std::string(4096, 'c') + "\r\n";
                 return chunks + "0\r\n\r\n";
             }(),
         {413}},
        {"upload where none is allowed", http_request("PUT", "/desc.xml", "", "x"), {405}},
        {"wrong password", http_request("GET", "/p.xml", basic("u", "wrong")), {401}},
        {"wrong user", http_request("GET", "/p.xml", basic("wrong", "p")), {401}},
        {"broken credentials", http_request("GET", "/p.xml", "Authorization: Basic !!!\r\n"), {401}},
        {"no HTTP at all", std::string("\x01\x02 nonsense\r\n\r\n"), {400, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = roundtrip(server, c.raw);
        EXPECT_TRUE(c.statuses.count(r.status)) << "status " << r.status;
        // Between two bad clients, the library still serves and answers.
        EXPECT_EQ(content("/up.xml"), "original");
    }
    EXPECT_EQ(get_url(full_url("/desc.xml")).body, kDesc);
    // The same document that refused the large uploads takes a small one. content() then reads it
    // back the way an application would.
    Reply put = roundtrip(server, http_request("PUT", "/up.xml", "", "replaced"));
    EXPECT_EQ(put.status, 204);
    EXPECT_EQ(content("/up.xml"), "replaced") << "a client's upload reaches the application";
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("u", "p")).body, "protected");
}

// Captures what the process writes to stdout and stderr while it runs.
class ConsoleCapture {
public:
    // Works on descriptors 1 and 2 instead of the stdio streams, so direct writes are caught too.
    // The flushes come first, or text buffered earlier would end up in the capture.
    ConsoleCapture() {
        fflush(stdout);
        fflush(stderr);
        fd_ = memfd_create("console", MFD_CLOEXEC);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        // Both descriptors now share one file offset, so stdout and stderr follow each other in
        // the file and do not overwrite one another.
        dup2(fd_, 1);
        dup2(fd_, 2);
    }
    // To be called once, as it closes the saved descriptors. Until then the console stays
    // redirected.
    std::string finish() {
        // Flushed before the descriptors are switched back, or buffered text would go to the real
        // console and be absent from the result.
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        std::string text;
        char buf[4096];
        // The offset stands at the end of what was written, so reading has to start over from the
        // beginning.
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(fd_);
        return text;
    }

private:
    int fd_ = -1, saved_out_ = -1, saved_err_ = -1;
};

TEST_F(Url, CredentialsNeverReachTheConsole) {
    // Unusual words, so that a hit in the output can hardly be a coincidence.
    const std::vector<std::string> secrets = {"StartUser17", "StartPw17", "DaemonUser23", "DaemonPw23", "WrongPw42"};
    // No ASSERT between here and finish(): its message would go into the capture, and its early
    // return would leave the console redirected. Results are kept in variables and checked
    // afterwards.
    ConsoleCapture console;
    UpnpapiDevice *d = register_device();
    int started = UpnpapiInitURLSupport("StartUser17", "StartPw17", UPNPAPI_URL_AUTH_DIGEST);
    publish("/p.xml", "p", UPNPAPI_URL_PROTECTED);
    const std::string url = full_url("/p.xml");
    auto right = curl({"--digest", "-u", "StartUser17:StartPw17", url});
    auto wrong = curl({"--digest", "-u", "StartUser17:WrongPw42", url});
    Reply basic_wrong = get_url(url, basic("StartUser17", "WrongPw42"));
    daemon().send_setauth(kApp, "dev", "5", "DaemonUser23", "DaemonPw23");
    // Waits for the library's answer, so the new credentials are in force before curl uses them.
    auto answered = info_answer("5");
    auto after = curl({"--digest", "-u", "DaemonUser23:DaemonPw23", url});
    UpnpapiSetSecureParam(d, "DaemonUser23", "DaemonPw23");
    const std::string text = console.finish();

    ASSERT_TRUE(d);
    EXPECT_EQ(started, UPNPAPI_OK);
    ASSERT_TRUE(right && wrong && after);
    EXPECT_EQ(right->status, 200);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(basic_wrong.status, 401);
    EXPECT_TRUE(answered);
    EXPECT_EQ(after->status, 200);
    for (const std::string &s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in: " << text;
    // A Basic header carries user and password in base64, so a logged header would not contain
    // them in plain form.
    EXPECT_EQ(text.find(base64("StartUser17:WrongPw42")), std::string::npos);
}

// ---- credentials from the daemon ---------------------------------------------

TEST_F(Url, TheDaemonsCredentialsServeTheNextRequest) {
    int reqno = 30;  // never reused: an answer is found by its number
    // The whole sequence runs once with Basic and once with Digest, each time on a new device and
    // server.
    for (uint32_t flags : {0u, UPNPAPI_URL_AUTH_DIGEST}) {
        const bool digest = flags != 0;
        SCOPED_TRACE(digest ? "Digest" : "Basic");
        UpnpapiDevice *d = register_device();
        ASSERT_TRUE(d);
        ASSERT_EQ(UpnpapiInitURLSupport("u", "p", flags), UPNPAPI_OK);
        ASSERT_EQ(publish("/p.xml", "protected", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
        const std::string url = full_url("/p.xml");
        auto status = [&](const std::string &user, const std::string &password) {
            return digest ? curl_digest_status(url, user, password) : get_url(url, basic(user, password)).status;
        };
        EXPECT_EQ(status("u", "p"), 200);

        struct Step {
            const char *keyword;  // SETAUTH in any letter case; anything longer is another info
            const char *user, *password;
            const char *good_user, *good_password;  // null: no credentials, closed to all
        };
        // An empty user name again means "trel", and an empty password takes the credentials away
        // until a later message brings new ones. The keyword counts in any letter case but only as
        // a whole word: SETAUTHORITY leaves the pair of the step before in force.
        const Step steps[] = {
            {"SETAUTH", "nu", "np", "nu", "np"},
            {"SETAUTH", "", "tp", "trel", "tp"},
            {"SETAUTH", "ou", "", nullptr, nullptr},
            {"SETAUTH", "back", "again", "back", "again"},
            {"SETAUTH", "", "", nullptr, nullptr},
            {"SETAUTH", "again", "back", "again", "back"},
            {"setAuth", "lower", "case", "lower", "case"},
            {"SETAUTHORITY", "longer", "word", "lower", "case"},
            // A user name cannot carry ":" over HTTP, a password can.
            {"SETAUTH", "escaped", "pa:ss\\wd", "escaped", "pa:ss\\wd"},
        };
        // The last pair that worked. Steps that take the credentials away do not change it, so it
        // can be tried in vain after them.
        std::string previous_user = "u", previous_password = "p";
        for (const Step &s : steps) {
            SCOPED_TRACE(std::string(s.keyword) + " " + s.user + " " + s.password);
            const std::string n = std::to_string(reqno++);
            // For the first step this sends "SETINFOP:dev:30:SETAUTH:nu:np". User and password go
            // through quote() because the colon separates fields and the last step has one in its
            // password.
            ASSERT_EQ(daemon().send(kApp, "SETINFOP:dev:" + n + ":" + s.keyword + ":" + quote(s.user) + ":" +
                                              quote(s.password)),
                      0);
            auto answer = info_answer(n);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->text, "SETINFO_RESP:dev:" + n + ":1") << "no info callback: code 1";
            if (s.good_user) {
                EXPECT_EQ(status(s.good_user, s.good_password), 200);
                // The right user with a wrong password, tried even when the pair itself did not
                // change.
                EXPECT_EQ(status(previous_user, previous_password + "-old"), 401);
                if (previous_user != s.good_user || previous_password != s.good_password) {
                    EXPECT_EQ(status(previous_user, previous_password), 401) << "the old credentials still work";
                }
                previous_user = s.good_user;
                previous_password = s.good_password;
            } else {
                EXPECT_EQ(status(previous_user, previous_password), 401) << "the old credentials still work";
                EXPECT_EQ(get_url(url).status, 401) << "open without credentials";
                EXPECT_EQ(status(s.user, ""), 401) << "a user without password got in";
            }
        }
        remove_device(d);
        ASSERT_TRUE(wait_url_support_ended());
    }
}

// Credentials sent one after the other while the dispatcher is busy: the
// later ones are the ones that hold.
TEST_F(Url, TheLaterOfTwoCredentialsHolds) {
    CallbackRecorder recorder;
    // Keeps the dispatcher in this callback for 300 ms, so that both credential messages arrive
    // while it is busy.
    recorder.on_action = [](const ActionCall &) {
        std::this_thread::sleep_for(300ms);
        return 0;
    };
    ASSERT_TRUE(register_device("dev", &recorder));
    ASSERT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_OK);
    ASSERT_EQ(publish("/p.xml", "x", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
    ASSERT_EQ(daemon().send_action(kApp, "dev", "60", "Hold"), 0);
    ASSERT_EQ(daemon().send_setauth(kApp, "dev", "61", "old", "oldpw"), 0);
    ASSERT_EQ(daemon().send_setauth(kApp, "dev", "62", "new", "newpw"), 0);
    // Both answers are awaited before the requests, so the outcome does not depend on how far the
    // dispatcher has come.
    ASSERT_TRUE(info_answer("61"));
    ASSERT_TRUE(info_answer("62"));
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("new", "newpw")).status, 200);
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("old", "oldpw")).status, 401);
}

TEST_F(Url, DaemonCredentialsBeforeTheStartAreNotKept) {
    ASSERT_TRUE(register_device());
    // No server runs yet, so there is nothing to take the pair. It must not be saved up for the
    // start that follows either.
    ASSERT_EQ(daemon().send_setauth(kApp, "dev", "50", "early", "earlypw"), 0);
    auto answer = info_answer("50");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "SETINFO_RESP:dev:50:1") << "answered as any other info";
    ASSERT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_OK);
    ASSERT_EQ(publish("/p.xml", "x", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("u", "p")).status, 200);
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("early", "earlypw")).status, 401);
}

TEST_F(Url, AnInfoCallbackMayUseUrlSupportAfterACredentialChange) {
    CallbackRecorder recorder;
    // Publishes from inside the callback, which has to return although the credentials were
    // changed just before. The code it returns, 5 or 6, travels back in the answer and so tells
    // whether the publication worked.
    recorder.on_info = [](const InfoCall &call) {
        return publish("/from-callback.xml", call.info) == UPNPAPI_OK ? 5 : 6;
    };
    UpnpapiDevice *d = register_device("dev", &recorder);
    ASSERT_TRUE(d);
    ASSERT_EQ(UpnpapiSetInfocbFunc(d, CallbackRecorder::info), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_OK);
    ASSERT_EQ(daemon().send_setauth(kApp, "dev", "40", "cb", "cbpw"), 0);
    auto answer = info_answer("40");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "SETINFO_RESP:dev:40:5");
    // The callback was given the bare keyword as its text, without user or password.
    EXPECT_EQ(content("/from-callback.xml"), "SETAUTH");
    ASSERT_EQ(publish("/p.xml", "x", UPNPAPI_URL_PROTECTED), UPNPAPI_OK);
    EXPECT_EQ(get_url(full_url("/p.xml"), basic("cb", "cbpw")).status, 200);
}

// ---- stop and restart ----------------------------------------------------------

TEST_F(Url, TheLastDeviceGoingStopsTheServerAndANewStartServesAgain) {
    // The server stops with the last device, whichever way that goes; both ways have to end in the
    // same state and allow a new start.
    for (bool by_daemon : {false, true}) {
        SCOPED_TRACE(by_daemon ? "taken down by the daemon" : "removed by the application");
        CallbackRecorder recorder;
        UpnpapiDevice *first = register_device("first");
        UpnpapiDevice *last = register_device("last", &recorder);
        ASSERT_TRUE(first && last);
        ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
        ASSERT_EQ(publish("/d.xml", "d"), UPNPAPI_OK);
        const uint16_t old_port = port();
        remove_device(first);
        // Gives a stop that was wrongly triggered by the first device time to take effect before
        // the request.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(get_url(full_url("/d.xml")).body, "d") << "a device is left: the server runs on";

        if (by_daemon) {
            ASSERT_EQ(daemon().send_devdown(kApp, "last"), 0);
            ASSERT_TRUE(recorder.wait_actions(1));
        } else {
            EXPECT_EQ(UpnpapiRemoveDevice(last), UPNPAPI_OK);
        }
        ASSERT_TRUE(wait_url_support_ended());
        // For both ways at once: after a device-down the handle is gone as well, and TearDown must
        // not remove it again.
        forget(last);
        EXPECT_TRUE(connection_refused(old_port));
        EXPECT_EQ(publish("/d.xml", "d"), UPNPAPI_ERR_FAILED);

        ASSERT_TRUE(register_device("again"));
        ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
        EXPECT_FALSE(content("/d.xml")) << "a new server starts empty";
        ASSERT_EQ(publish("/d.xml", "d2"), UPNPAPI_OK);
        EXPECT_EQ(get_url(full_url("/d.xml")).body, "d2");
        // The device registered as "again": the two before it have already left the list.
        remove_device(devices_.back());
        ASSERT_TRUE(wait_url_support_ended());
    }
}

// Idle, the server thread waits a second on its sockets; a mailbox item and
// a stop each end that wait at once instead of waiting it out.
TEST_F(Url, AnIdleServerServesItsMailboxAndItsStopWithoutWaitingOutItsPass) {
    UpnpapiDevice *d = register_device();
    ASSERT_TRUE(d);
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    // 500 ms lies well below the idle wait of a second, so a call that had to wait for it to end
    // would normally exceed the limit.
    const auto at_once = [](const char *what, const std::function<bool()> &call) {
        std::this_thread::sleep_for(200ms);  // the thread is in its idle wait
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(call()) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << what << " waited out the idle pass";
    };
    at_once("a publication", [] { return publish("/i.xml", "i") == UPNPAPI_OK; });
    at_once("a read", [] { return content("/i.xml") == "i"; });
    // The removal and the wait for the end are timed together; the polling adds steps of 10 ms,
    // little against the limit.
    at_once("the stop", [&] {
        remove_device(d);
        return wait_url_support_ended();
    });
}

// The threads of this process by id.
std::set<std::string> thread_ids() {
    // Linux lists each thread of the process as a directory here, named by its id. Entries
    // starting with a dot are no threads.
    std::set<std::string> ids;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(tasks);
    }
    return ids;
}

// How often the kernel has switched the thread out: every wake-up of a
// sleeping thread adds one.
long context_switches(const std::string &tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    long count = 0;
    // Two lines match, the voluntary and the nonvoluntary switches, and both are added up. If the
    // thread has ended, the file cannot be opened and the result is 0.
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) count += std::atol(line.c_str() + line.find(':') + 1);
    return count;
}

TEST_F(Url, AnIdleServerThreadSleepsUntilThereIsWork) {
    ASSERT_TRUE(register_device());
    // Taken before the start; whatever id is new afterwards belongs to a thread that URL support
    // started.
    const std::set<std::string> before = thread_ids();
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    ASSERT_EQ(publish("/w.xml", "w"), UPNPAPI_OK);
    std::vector<std::string> started;
    for (const std::string &tid : thread_ids())
        if (!before.count(tid)) started.push_back(tid);
    ASSERT_EQ(started.size(), 1u) << "the web server thread is the one URL support starts";
    std::this_thread::sleep_for(200ms);  // it has served the publication and waits

    // A timer of one wake-up a second shows two or three times here.
    const long at_start = context_switches(started[0]);
    std::this_thread::sleep_for(3s);
    EXPECT_LE(context_switches(started[0]) - at_start, 1) << "the idle web server thread woke up";

    // Asleep is not deaf: a client and a mailbox item are served at once.
    EXPECT_EQ(get_url(full_url("/w.xml")).body, "w");
    EXPECT_EQ(content("/w.xml"), "w");
}

TEST_F(Url, AStartRightAfterTheLastDeviceWentWaitsForTheOldServerToEnd) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        UpnpapiDevice *d = register_device();
        ASSERT_TRUE(d);
        ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
        remove_device(d);
        // No wait for the end on purpose: the next start may meet the old server while it is still
        // stopping, and has to succeed all the same.
        ASSERT_TRUE(register_device());
        EXPECT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK) << "refused while the old one stopped";
        ASSERT_EQ(publish("/n.xml", "n"), UPNPAPI_OK);
        EXPECT_EQ(get_url(full_url("/n.xml")).body, "n");
        remove_device(devices_.back());
        ASSERT_TRUE(wait_url_support_ended());
    }
}

TEST_F(Url, DeinitStopsTheServerAndTheDevicesServeTheNextStart) {
    ASSERT_TRUE(register_device());
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK);
    ASSERT_EQ(publish("/d.xml", "d"), UPNPAPI_OK);
    const uint16_t old_port = port();
    // Clients that sent nothing, or half a request, hold no stop up.
    Client idle(old_port), half(old_port);
    ASSERT_TRUE(idle.connected() && half.connected());
    half.send_all("GET /d.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    within(10s, "UpnpapiDeinit with idle clients", [] { EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK); });
    // read_all() coming back with nothing shows that the connection was closed without an answer.
    EXPECT_EQ(idle.read_all(), "") << "the server closes its connections as it stops";
    EXPECT_EQ(half.read_all(), "");
    EXPECT_EQ(full_url("/d.xml"), "");
    EXPECT_TRUE(connection_refused(old_port));
    EXPECT_EQ(publish("/d.xml", "d"), UPNPAPI_ERR_FAILED);

    ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
    ASSERT_EQ(UpnpapiInitURLSupport(nullptr, nullptr, 0), UPNPAPI_OK) << "the device is still listed";
    ASSERT_EQ(publish("/d.xml", "d3"), UPNPAPI_OK);
    EXPECT_EQ(get_url(full_url("/d.xml")).body, "d3");
}

TEST_F(Url, AServerThatCannotStartEndsUrlSupportByItself) {
    // A port that is taken on loopback.
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    // The socket was bound to port 0; getsockname tells which port the kernel gave it.
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // Different ways to fail: settings that are no address, an empty one, a port in use, a port
    // that is no number, and one above 65535. Each has to end in the same error.
    for (const std::string &listen_setting : {std::string("no listen setting"), std::string(""), taken,
                                              std::string("notaport"), std::string("127.0.0.1:99999")}) {
        SCOPED_TRACE("listen \"" + listen_setting + "\"");
        daemon().set_device_strings({listen_setting, "u", "p", "", "", ""});
        UpnpapiDevice *d = register_device();
        ASSERT_TRUE(d);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The start returns once the thread signalled, and URL support
            // has ended by then: a second attempt is not refused as running.
            EXPECT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_ERR_RESOURCE) << "attempt " << attempt;
            EXPECT_EQ(full_url("/x.xml"), "");
            EXPECT_EQ(publish("/x.xml", "x"), UPNPAPI_ERR_FAILED);
            EXPECT_FALSE(content("/x.xml"));
        }
        remove_device(d);
    }
    close(busy);
}

TEST_F(Url, RequestsRacingTheStopComeBackWithTheirFailure) {
    for (int round = 0; round < 20; ++round) {
        // Stopped by the last device going, or by the shutdown.
        const bool by_deinit = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (by_deinit ? ", Deinit" : ", last device"));
        UpnpapiDevice *d = register_device();
        ASSERT_TRUE(d);
        ASSERT_EQ(UpnpapiInitURLSupport("u", "p", 0), UPNPAPI_OK);
        ASSERT_EQ(publish("/r.xml", "r"), UPNPAPI_OK);
        std::atomic<bool> stop{false};
        std::atomic<int> unexpected{0}, failed{0};
        // A request left without an answer by the stop would block its worker, and the join below,
        // for good; the limit turns that into a failure.
        within(30s, "URL requests racing the stop", [&] {
            std::vector<std::thread> workers;
            for (int w = 0; w < 3; ++w)
                workers.emplace_back([&, w] {
                    char buffer[4];
                    uint32_t length = 0;
                    while (!stop.load()) {
                        // Worker 0 publishes and worker 1 reads. Worker 2 tries to start URL
                        // support in the rounds without a shutdown, and reads in the others.
                        int rc = w == 0                ? publish("/r.xml", "r")
                                 : w == 1 || by_deinit ? UpnpapiGetDataFromURL("/r.xml", buffer, sizeof buffer, &length)
                                                       : UpnpapiInitURLSupport("u", "p", 0);
                        if (rc == UPNPAPI_ERR_FAILED)
                            failed++;
                        else if (rc != UPNPAPI_OK && !(w == 2 && rc == UPNPAPI_ERR_NOT_FOUND))
                            unexpected++;
                    }
                });
            // Moves the stop to different points of the workers' loops: 0 or 10 ms in the even
            // rounds, 5 or 15 ms in the odd ones.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 4)));
            if (by_deinit) {
                EXPECT_EQ(UpnpapiDeinit(), UPNPAPI_OK);
            } else {
                remove_device(d);
                wait_url_support_ended();
            }
            // Lets the workers run on against the stopped server, so that failures are sure to be
            // seen and counted below.
            std::this_thread::sleep_for(20ms);
            stop = true;
            for (auto &t : workers) t.join();
        });
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_GT(failed.load(), 0);
        if (by_deinit) {
            // The device is still registered after the shutdown, so the library is started again
            // to remove it and leave nothing for the next round.
            ASSERT_EQ(UpnpapiInit(kApp), UPNPAPI_OK);
            remove_device(d);
        }
        ASSERT_TRUE(wait_url_support_ended());
    }
}

}  // namespace
