// The web server driven the way the library drives it: a thread of its own
// that loops csock_select() and makes every websrv call, and HTTP clients on
// loopback. Clients are raw sockets (so that malformed requests reach the
// server unchanged) and curl for Digest.
#include "mirqcsock.h"
#include "mirqutil.h"
#include "mirqwebsrv.h"

#include "crowd.h"
#include "digest_client.h"
#include "http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace upnpapi_test;

// ---- HTTP over loopback ----------------------------------------------------

Reply get(uint16_t port, const std::string &target, const std::string &extra = "") {
    // The text in extra goes in as raw header lines, so a caller ends each line with its own CRLF,
    // as digest_header does and as the hand-written Authorization line in the Basic test does.
    return roundtrip(port, http_request("GET", target, extra));
}

// ---- the library's side ----------------------------------------------------

char *dup_text(const char *text) { return text ? strdup(text) : nullptr; }

// Appends through a pointer to the last next field, so the list keeps the order of its arguments
// and the first element needs no special case. That order matters for index_names, where an
// earlier name wins over a later one. calloc leaves the last next null, which ends the list, and
// no arguments give a null list.
stringlist *make_list(std::initializer_list<const char *> texts) {
    stringlist *head = nullptr, **tail = &head;
    for (const char *t : texts) {
        auto *e = static_cast<stringlist *>(calloc(1, sizeof(stringlist)));
        e->text = strdup(t);
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// Reads next before freeing the element that holds it. A null list is valid and frees nothing.
void free_list(stringlist *list) {
    while (list) {
        stringlist *next = list->next;
        free(list->text);
        free(list);
        list = next;
    }
}

// The defaults bind port 0, so the system picks a free port and the tests read the real one from
// http_port. listen is a borrowed pointer: make_config duplicates it on the server thread before
// ServerThread's constructor returns, so the text must live at least that long.
struct Settings {
    const char *listen = "127.0.0.1:0";
    uint32_t connection_timeout_s = 30;
    uint32_t connection_limit = 300;
    bool listen_missing = false;
};

// Filled as the library fills it, so that every field is in place.
websrv_config *make_config(const Settings &s) {
    // The zeroed record leaves unset pointers such as document_root and auth_realm null, so
    // free_config can pass every text field to free. Texts that are set must come from strdup or
    // make_list for the same reason: a literal stored here would be handed to free.
    auto *c = static_cast<websrv_config *>(calloc(1, sizeof(websrv_config)));
    c->instance_name = strdup("0");
    c->session_timeout_s = 900;
    c->connection_timeout_s = s.connection_timeout_s;
    c->connection_limit = s.connection_limit;
    c->nocache_names = make_list({"*Update*"});
    // dup_text instead of strdup because BadListenSettingsFail passes a null listen, and strdup
    // must not be given null.
    c->listen = dup_text(s.listen);
    c->cgi_dir = strdup("cgi-bin");
    c->index_names = make_list({"index.var", "index.htm", "index.html"});
    c->http_enabled = 1;
    c->http_minor_version = 2;
    c->tls_mode = strdup("0");
    c->listen_missing = s.listen_missing ? 1 : 0;
    c->single_thread = 1;
    return c;
}

// Releases the record with everything make_config put in it. The stop callbacks call it, so a
// record given to websrv_init belongs to the callback from then on and a test must not free it as
// well.
void free_config(websrv_config *c) {
    for (char *t : {c->instance_name, c->document_root, c->listen, c->cgi_dir, c->tls_mode, c->tls_cert_file,
                    c->tls_key_file, c->auth_realm, c->auth_opaque})
        free(t);
    free_list(c->nocache_names);
    free_list(c->index_names);
    free(c);
}

// What the stop callback saw. It has no argument, so this is global, as in
// the library.
struct StopRecord {
    // calls is atomic because the server thread increments it while a test may read it. thread and
    // config are plain fields: tests look at them after stop() has joined the server thread, or
    // when websrv_init ran on the test's own thread.
    std::atomic<int> calls{0};
    std::atomic<bool> in_select{false};
    std::thread::id thread;
    websrv_config *config = nullptr;
};
StopRecord g_stop;
// True only while this thread is inside csock_select(). Being thread_local, it would read false if
// the callback ran on some other thread, so in_select proves both the moment and the thread of the
// call.
thread_local bool t_in_select = false;

// Copies what the test wants to know, then frees the record and clears the pointer, so that a
// second call would raise the count without freeing twice. It also runs when websrv_init fails,
// and then t_in_select is false.
int on_stop() {
    g_stop.calls++;
    g_stop.in_select = t_in_select;
    g_stop.thread = std::this_thread::get_id();
    if (g_stop.config) free_config(g_stop.config);  // the library frees the record here
    g_stop.config = nullptr;
    return 1;
}

// A second callback for servers that must not disturb the one of a running
// ServerThread.
std::atomic<int> g_aside_calls{0};
// Cleared by the callback after the free, so a null pointer afterwards tells the test that the
// record has been handed back.
websrv_config *g_aside_config = nullptr;
int on_stop_aside() {
    g_aside_calls++;
    if (g_aside_config) free_config(g_aside_config);
    g_aside_config = nullptr;
    return 1;
}

// Drops the config pointer without freeing it. It therefore belongs after the previous server's
// callback has run and before the next record is stored in g_stop; in the other order the new
// record would be lost.
void reset_stop_record() {
    g_stop.calls = 0;
    g_stop.in_select = false;
    g_stop.thread = {};
    g_stop.config = nullptr;
}

// The web server thread: websrv_init, then csock_select passes with queued
// calls served between them, like the library's URL thread.
class ServerThread {
public:
    // The reset comes before the thread starts, as main() stores its config in g_stop. The
    // settings are copied into the thread's lambda. The wait ends when websrv_init has returned,
    // also when it failed: server() is then null and the test can assert on it instead of hanging.
    explicit ServerThread(const Settings &settings = {}) {
        reset_stop_record();
        thread_ = std::thread([this, settings] { main(settings); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return started_; });
    }
    // A stopped or failed server has no loop left to serve a queued call, so stop() is skipped for
    // both. After a failed start main() has returned early and the thread still has to be joined,
    // because destroying a joinable std::thread ends the program.
    ~ServerThread() {
        if (server_ && !stopped_) stop();
        if (thread_.joinable()) thread_.join();
    }

    // server_ and port_ are set before the constructor returns and do not change later, so the
    // test thread reads them without the lock. After stop() the handle is stale, though the
    // pointer is still not null.
    websrv *server() const { return server_; }
    uint16_t port() const { return port_; }
    // A joined std::thread has the empty id, so a test that compares ids must fetch this before
    // stop().
    std::thread::id id() const { return thread_.get_id(); }

    // Runs f on the server thread between two passes; returns its result.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        // The task stays on the caller's stack and the queue gets a small lambda that refers to
        // it, since std::function needs a copyable callable and a packaged_task can only be moved.
        // Waiting for the result below keeps that reference valid and carries an exception from f
        // back to the caller.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([&task] { task(); });
        }
        // Blocks until the loop has run the task. Called from the server thread itself, or after
        // the loop has ended, it would wait for ever.
        return result.get();
    }

    // The reference captures are good because call() does not return before the lambda has run.
    // Empty data means size 0, which withdraws the path instead of publishing an empty document.
    int publish(const std::string &url, const std::string &data, uint32_t flags = 0) {
        return call([&] {
            return set_websrv_url(server_, url.c_str(), data.data(), static_cast<uint32_t>(data.size()), flags);
        });
    }
    // Asks twice: first with size 0 and no buffer to learn the length, then with a buffer of that
    // length. Both happen in one task, so no pass of the loop, and so no upload, can change the
    // content in between. nullopt means the path is not published, while an empty string means it
    // is published with no bytes.
    std::optional<std::string> content(const std::string &url) {
        return call([&]() -> std::optional<std::string> {
            uint32_t length = 0;
            if (get_websrv_urlcontent(server_, url.c_str(), nullptr, &length, 0) != 0) return std::nullopt;
            std::string out(length, '\0');
            if (get_websrv_urlcontent(server_, url.c_str(), out.data(), &length, length) != 0) return std::nullopt;
            return out;
        });
    }
    int auth(int scope, const char *user, const char *password, int digest) {
        return call([&] { return websrv_set_auth_param(server_, scope, user, password, digest); });
    }

    // websrv_stop, then passes until the stop callback has run. after runs
    // on the server thread right after websrv_stop, before the next pass.
    int stop(std::function<void()> after = {}) {
        // The count is taken straight after websrv_stop(), before another pass can run, so
        // calls_at_stop() shows whether the callback came from inside that call. stopping_ is set
        // within the task and so stays on the server thread, which is why it needs no lock.
        int rc = call([this, &after] {
            int r = websrv_stop(server_);
            calls_at_stop_ = g_stop.calls;
            if (after) after();
            stopping_ = true;
            return r;
        });
        // The loop ends once the callback has run, so after this join the test may read the whole
        // of g_stop.
        thread_.join();
        stopped_ = true;
        return rc;
    }
    int calls_at_stop() const { return calls_at_stop_; }

private:
    void main(const Settings &settings) {
        websrv_config *config = make_config(settings);
        // Stored before websrv_init() because a failing init calls on_stop before it returns, and
        // the callback frees whatever g_stop.config points to.
        g_stop.config = config;
        websrv *server = websrv_init(config, 0, &on_stop);
        {
            std::lock_guard lock(mutex_);
            server_ = server;
            if (server) port_ = server->http_port;
            // Set for a failed start as well, with server_ null and port_ 0; without it the
            // constructor would wait for ever.
            started_ = true;
        }
        cv_.notify_all();
        if (!server) return;
        // Queueing a task does not wake csock_select(), so a call waits for the current pass to
        // end by itself. A short select timeout keeps every call() short; a long one would slow
        // each test and upset those that measure time.
        csock_timeout t{0, 10000};
        csock_set_select_timeout(&t);
        // Both conditions are needed: after websrv_stop() the callback is still to come in a later
        // pass, so leaving at once would lose it, and the count alone says nothing about a stop
        // that was asked for.
        while (!(stopping_ && g_stop.calls > 0)) {
            t_in_select = true;
            csock_select();
            t_in_select = false;
            // The queue is swapped out under the lock and run without it, so other threads can go
            // on queueing while a task works. Tasks run in the order they came, and one queued
            // meanwhile waits for the next pass.
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                batch.swap(tasks_);
            }
            for (auto &task : batch) task();
        }
        // Ends the loop's own state on the thread that used it.
        // ReleasingTheLoopStopsARunningServer covers the same call with a server still running.
        cfile_exit();
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool started_ = false;
    websrv *server_ = nullptr;
    uint16_t port_ = 0;
    bool stopping_ = false;  // server thread only
    bool stopped_ = false;
    // Stays at -1 until stop() has run, so a test cannot mistake a stop that never happened for
    // the 0 it expects.
    int calls_at_stop_ = -1;
};

// Tries a real bind to ::1 with port 0, because a system can offer IPv6 sockets and still have no
// IPv6 loopback address. The IPv6 start-up case is skipped when this fails.
bool ipv6_loopback_usable() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Lets the system choose by binding port 0, reads the number back and closes the socket. Nothing
// reserves the port after the close, so the caller should bind it straight away.
uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A NUL and a high byte on purpose: content is bytes, not text.
constexpr char kDescRaw[] = "<?xml version=\"1.0\"?>\n<root>\0binary\xff</root>\n";
// The length is given because the text holds a NUL, at which a plain C string would end; the minus
// 1 drops the literal's own terminator. In the literal, \xff is followed by '<', which is no hex
// digit. A letter from a to f there would become part of the escape.
const std::string kDescBytes(kDescRaw, sizeof kDescRaw - 1);

// ---- start-up --------------------------------------------------------------

TEST(WebsrvStart, ListenSettingsThatWork) {
    // The accepted forms are an IPv4 address with a port, a bare port, the same with white space
    // around it, and an IPv6 address in brackets. A document is fetched in each case, since a
    // listener could exist and still be on the wrong address.
    struct Case {
        const char *listen;
        int family;
    } cases[] = {
        {"127.0.0.1:0", AF_INET},
        {"0", AF_INET},
        {" 127.0.0.1:0\n", AF_INET},
        {"[::1]:0", AF_INET6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.listen);
        if (c.family == AF_INET6 && !ipv6_loopback_usable()) continue;
        Settings s;
        s.listen = c.listen;
        ServerThread st(s);
        ASSERT_NE(st.server(), nullptr);
        EXPECT_NE(st.server()->http_port, 0);
        EXPECT_EQ(st.server()->https_port, 0);
        ASSERT_EQ(st.publish("/desc.xml", kDescBytes), 0);
        Reply r = roundtrip(st.port(), http_request("GET", "/desc.xml"), c.family);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kDescBytes);
        EXPECT_EQ(st.stop(), 0);
        EXPECT_EQ(g_stop.calls, 1);
    }
}

TEST(WebsrvStart, BindsTheGivenPort) {
    uint16_t port = free_loopback_port();
    // A named string, because s.listen only points into it and make_config reads it twice: for the
    // running server and for the second one below.
    std::string listen = "127.0.0.1:" + std::to_string(port);
    Settings s;
    s.listen = listen.c_str();
    ServerThread st(s);
    ASSERT_NE(st.server(), nullptr);
    EXPECT_EQ(st.server()->http_port, port);

    // A second server on the same port fails and still reports its end, so
    // that its caller frees the record (ASan checks that it is freed once).
    g_aside_calls = 0;
    // The second server gets its own callback and record. With on_stop its failure would add to
    // g_stop.calls and free the config of the server that is still running.
    g_aside_config = make_config(s);
    EXPECT_EQ(websrv_init(g_aside_config, 0, &on_stop_aside), nullptr);
    EXPECT_EQ(g_aside_calls, 1);
    EXPECT_EQ(g_aside_config, nullptr);

    // The failed start must leave the first server working on the shared port.
    ASSERT_EQ(st.publish("/desc.xml", kDescBytes), 0);
    EXPECT_EQ(get(port, "/desc.xml").status, 200);
}

TEST(WebsrvStart, BadListenSettingsFail) {
    // Each entry breaks one rule: a port beyond 65535, a missing or trailing part, an IPv6 address
    // without brackets, brackets around IPv4, or a host name where a numeric address is needed.
    // The last one has a good address and fails through listen_missing alone.
    struct Case {
        const char *listen;
        bool missing_flag;
    } cases[] = {
        {nullptr, false},       {"", false},
        {"http", false},        {"65536", false},
        {"-1", false},          {"127.0.0.1:", false},
        {":80", false},         {"127.0.0.1:80x", false},
        {"::1:0", false},       {"[::1]", false},
        {"[::1]0", false},      {"localhost:0", false},
        {"1.2.3.4.5:0", false}, {"[127.0.0.1]:0", false},
        {"127.0.0.1:0", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.listen ? c.listen : "(null)");
        Settings s;
        s.listen = c.listen;
        s.listen_missing = c.missing_flag;
        // websrv_init() runs on the test's own thread here: a failed start reports its end before
        // it returns, so no loop is needed. The reset must come before the record is stored in
        // g_stop, or it would clear the pointer and the record would leak.
        websrv_config *config = make_config(s);
        reset_stop_record();
        g_stop.config = config;
        EXPECT_EQ(websrv_init(config, 0, &on_stop), nullptr);
        EXPECT_EQ(g_stop.calls, 1);
    }
    // A null config still brings one callback. The reset leaves g_stop.config null, so on_stop has
    // nothing to free.
    reset_stop_record();
    EXPECT_EQ(websrv_init(nullptr, 0, &on_stop), nullptr);
    EXPECT_EQ(g_stop.calls, 1);
}

// ---- serving ---------------------------------------------------------------

class Websrv : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each has its own server, port and content.
    // A failed assertion here skips the test body, which could not use a null server.
    void SetUp() override {
        ASSERT_NE(st_.server(), nullptr);
        ASSERT_EQ(st_.publish("/desc.xml", kDescBytes), 0);
    }
    uint16_t port() const { return st_.port(); }
    ServerThread st_;
};

TEST_F(Websrv, GetAndHeadServeTheDocument) {
    Reply r = get(port(), "/desc.xml");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDescBytes);
    EXPECT_EQ(r.header("content-type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.header("content-length"), std::to_string(kDescBytes.size()));

    // HEAD must announce the length of the body it leaves out, so Content-Length is the full size
    // while the body is empty.
    Reply h = roundtrip(port(), http_request("HEAD", "/desc.xml"));
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), std::to_string(kDescBytes.size()));
    EXPECT_EQ(h.header("content-type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(h.body, "");

    EXPECT_EQ(get(port(), "/desc.xml?x=1").status, 200);  // a query does not change the path
}

TEST_F(Websrv, ContentTypeFollowsTheExtension) {
    // Matching ignores case (.HTM) and looks at the last path segment: the dot in /dir.xml/blob
    // belongs to a directory, so blob counts as having no extension. The content is the single
    // byte x throughout, so the type can come only from the name.
    struct Case {
        const char *path;
        const char *type;
    } cases[] = {
        {"/a.html", "text/html"},
        {"/a.HTM", "text/html"},
        {"/a.txt", "text/plain"},
        {"/a.json", "application/json"},
        {"/icon.png", "image/png"},
        {"/icon.jpg", "image/jpeg"},
        {"/icon.gif", "image/gif"},
        {"/s.css", "text/css"},
        {"/s.js", "application/javascript"},
        {"/blob", "application/octet-stream"},
        {"/dir.xml/blob", "application/octet-stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(st_.publish(c.path, "x"), 0);
        Reply r = get(port(), c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
    }
}

TEST_F(Websrv, RepublishReplacesAndSizeZeroWithdraws) {
    ASSERT_EQ(st_.publish("/desc.xml", "<v2/>"), 0);
    EXPECT_EQ(get(port(), "/desc.xml").body, "<v2/>");
    EXPECT_EQ(st_.content("/desc.xml"), "<v2/>");

    // Withdrawing differs from emptying: after a publish of size 0 the path gives 404 and
    // content() gives nullopt, while an empty PUT leaves the path in place with no bytes, as
    // KeptAliveConnectionServesRequestsInTurn shows.
    ASSERT_EQ(st_.publish("/desc.xml", ""), 0);
    EXPECT_EQ(get(port(), "/desc.xml").status, 404);
    EXPECT_EQ(st_.content("/desc.xml"), std::nullopt);
}

// Requests that a server and a proxy before it could read two ways get 400
// and end their connection; the content is left alone.
TEST_F(Websrv, AmbiguousRequestsGetBadRequest) {
    ASSERT_EQ(st_.publish("/desc.xml.txt", "other"), 0);
    ASSERT_EQ(st_.publish("/ctl.xml", "<old/>", WEBSRV_URL_WRITABLE), 0);
    const std::string host = "Host: 127.0.0.1\r\n";
    // With lengths 1 and 4 before the body evil, a reader that takes 1 stores e and sees vil as
    // the start of the next request, while one that takes 4 stores the whole word. Repeated
    // lengths are refused even when they agree. Two entries expect 200, to show that HTTP/1.0
    // without Host and ordinary escapes still work.
    struct Case {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"encoded NUL", "GET /desc.xml%00.txt HTTP/1.1\r\n" + host + "\r\n", 400},
        {"encoded NUL at the end", "GET /desc.xml%00 HTTP/1.0\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET /desc.xml HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /desc.xml HTTP/1.1\r\n" + host + "Host: other\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /desc.xml HTTP/1.0\r\n\r\n", 200},
        {"conflicting lengths",
         "PUT /ctl.xml HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 4\r\n\r\nevil", 400},
        {"equal lengths", "PUT /ctl.xml HTTP/1.1\r\n" + host + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nevil",
         400},
        {"length 0, then 4", "PUT /ctl.xml HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 4\r\n\r\nevil",
         400},
        {"escapes still decoded", "GET /desc%2Exml HTTP/1.1\r\n" + host + "\r\n", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port());
        client.send_all(c.request);
        Reply r = parse_reply(client.read_one_reply());
        EXPECT_EQ(r.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(r.body.find("root"), std::string::npos);
            EXPECT_EQ(r.body.find("other"), std::string::npos);
            // 0 means that the server closed the connection. It has to: bytes left over after a
            // refused request must not be read as another request.
            EXPECT_EQ(client.wait_closed(5), 0);
        }
        EXPECT_EQ(st_.content("/ctl.xml"), "<old/>");
    }
}

TEST_F(Websrv, UnknownAndUnsafePathsAreNotServed) {
    ASSERT_EQ(st_.publish("/sub/desc.xml", "sub"), 0);
    // not_found_only marks well-formed paths with nothing published, which must give exactly 404.
    // The others may be refused as malformed or as unknown. Several of them, such as
    // /sub/../desc.xml, would reach the published /desc.xml if the server resolved dot segments,
    // hence the check for root in the body.
    struct Case {
        const char *target;
        bool not_found_only;
    } cases[] = {
        {"/missing.xml", true},
        {"/sub", true},
        {"/sub/../desc.xml", false},
        {"/../desc.xml", false},
        {"/sub/%2e%2e/desc.xml", false},
        {"/./desc.xml", false},
        {"/sub/./desc.xml", false},
        {"desc.xml", false},
        {"*", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        Reply r = get(port(), c.target);
        if (c.not_found_only) {
            EXPECT_EQ(r.status, 404);
        } else {
            EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
        }
        EXPECT_EQ(r.body.find("root"), std::string::npos);
    }
}

TEST_F(Websrv, UrlTextsThatPublish) {
    // A missing leading slash is added, and a full URL loses its scheme, host and port, so 49152
    // need not be the server's port. Refused are empty texts, dot-dot segments even when escaped,
    // queries, raw spaces, an encoded NUL and broken escapes.
    struct Case {
        const char *published;
        const char *requested;  // null: set_websrv_url must refuse it
    } cases[] = {
        {"plain.xml", "/plain.xml"},
        {"http://127.0.0.1:49152/full.xml", "/full.xml"},
        {"/a%20b.txt", "/a%20b.txt"},
        {"/deep/er/file.txt", "/deep/er/file.txt"},
        {"", nullptr},
        {"/../up.xml", nullptr},
        {"/x/%2E%2E/up.xml", nullptr},
        {"/q.xml?x=1", nullptr},
        {"/with space.xml", nullptr},
        {"/nul%00.xml", nullptr},
        {"/bad%zz.xml", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.published);
        int rc = st_.publish(c.published, "payload");
        if (!c.requested) {
            EXPECT_NE(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(get(port(), c.requested).body, "payload");
        // Looks the content up by the text that was published, not by the requested path, so both
        // calls must reduce a URL in the same way.
        EXPECT_EQ(st_.content(c.published), "payload");
    }
    EXPECT_NE(st_.call([&] { return set_websrv_url(st_.server(), nullptr, "x", 1, 0); }), 0);
    EXPECT_NE(st_.call([&] { return set_websrv_url(st_.server(), "/null.xml", nullptr, 1, 0); }), 0);
}

TEST_F(Websrv, DirectoryPathsServeTheFirstIndexName) {
    // index.html is published first, yet index.htm is served: the order of index_names in the
    // config decides, not the order of publishing. index.var is first in that list and takes over
    // as soon as it exists. /dev without the slash is an ordinary path and does not fall back to
    // an index.
    ASSERT_EQ(st_.publish("/dev/index.html", "html"), 0);
    ASSERT_EQ(st_.publish("/dev/index.htm", "htm"), 0);
    Reply r = get(port(), "/dev/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "htm");
    EXPECT_EQ(r.header("content-type"), "text/html");

    ASSERT_EQ(st_.publish("/dev/index.var", "var"), 0);
    EXPECT_EQ(get(port(), "/dev/").body, "var");
    EXPECT_EQ(get(port(), "/").status, 404);
    EXPECT_EQ(get(port(), "/dev").status, 404);
}

TEST_F(Websrv, OversizeRequestsGetAnErrorAndServingGoesOn) {
    std::string long_target = "/" + std::string(100000, 'a');
    std::string long_header = "X-Filler: " + std::string(100000, 'b') + "\r\n";
    struct Case {
        const char *name;
        std::string raw;
    } cases[] = {
        {"long URL", http_request("GET", long_target)},
        {"long header", http_request("GET", "/desc.xml", long_header)},
        {"many headers", http_request("GET", "/desc.xml",
                                      [] {
                                          std::string h;
                                          for (int i = 0; i < 5000; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
                                          return h;
                                      }())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = roundtrip(port(), c.raw);
        // Status 0 stands for a connection that ended without a reply, which is as acceptable here
        // as an error status. The plain GET that follows shows that the server itself came
        // through.
        EXPECT_TRUE(r.status == 0 || r.status >= 400) << r.status;
        Reply next = get(port(), "/desc.xml");
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, kDescBytes);
    }
}

// Requests in turn on one connection, as browsers and load tools send them:
// each is answered on it, with the content current at that moment, and the
// connection stays open until the client asks for its close.
TEST_F(Websrv, KeptAliveConnectionServesRequestsInTurn) {
    ASSERT_EQ(st_.publish("/ctl.xml", "<old/>", WEBSRV_URL_WRITABLE), 0);
    Client c(port());
    ASSERT_TRUE(c.connected());
    const std::string keep = "Host: 127.0.0.1\r\n";
    // The steps share one connection and one server, so their order matters: after PUT reads what
    // PUT stored, and withdrawn relies on the republished document being there to remove.
    struct Step {
        const char *name;
        std::string request;
        std::function<void()> before;  // runs first, on the server thread's side
        int status;
        std::string body;
        bool head = false;
    } steps[] = {
        {"first GET", "GET /desc.xml HTTP/1.1\r\n" + keep + "\r\n", {}, 200, kDescBytes},
        {"same again", "GET /desc.xml HTTP/1.1\r\n" + keep + "\r\n", {}, 200, kDescBytes},
        {"republished", "GET /desc.xml HTTP/1.1\r\n" + keep + "\r\n",
         [this] { ASSERT_EQ(st_.publish("/desc.xml", "<v2/>"), 0); }, 200, "<v2/>"},
        {"HEAD", "HEAD /desc.xml HTTP/1.1\r\n" + keep + "\r\n", {}, 200, "", true},
        {"unknown path", "GET /none.xml HTTP/1.1\r\n" + keep + "\r\n", {}, 404, "Not Found\n"},
        {"withdrawn", "GET /desc.xml HTTP/1.1\r\n" + keep + "\r\n",
         [this] { ASSERT_EQ(st_.publish("/desc.xml", ""), 0); }, 404, "Not Found\n"},
        {"PUT", "PUT /ctl.xml HTTP/1.1\r\n" + keep + "Content-Length: 5\r\n\r\n<new>", {}, 204, ""},
        {"after PUT", "GET /ctl.xml HTTP/1.1\r\n" + keep + "\r\n", {}, 200, "<new>"},
        {"empty PUT", "PUT /ctl.xml HTTP/1.1\r\n" + keep + "Content-Length: 0\r\n\r\n", {}, 204, ""},
        {"after empty PUT", "GET /ctl.xml HTTP/1.1\r\n" + keep + "\r\n", {}, 200, ""},
    };
    for (auto &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before) step.before();
        c.send_all(step.request);
        // The head flag tells the reader that no body follows. A HEAD reply still has a
        // Content-Length, and waiting for that many bytes would stall the shared connection.
        Reply r = parse_reply(c.read_one_reply(step.head));
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(r.body, step.body);
        EXPECT_NE(r.header("connection"), "close");
    }
    // An empty string, not nullopt: the empty PUT replaced the content and left the path
    // published.
    EXPECT_EQ(st_.content("/ctl.xml"), "");
    c.send_all("GET /ctl.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parse_reply(c.read_all()).status, 200);
}

// A reply still being sent keeps the bytes it started with when the content
// is replaced or withdrawn meanwhile (AddressSanitizer also sees any read of
// released content).
TEST_F(Websrv, ContentReplacedWhileBeingSentArrivesWhole) {
    // 16 MiB is far more than the 64 KiB read before the change, so the server is still sending
    // when the content is replaced. The pattern repeats every 23 bytes, which no power of two is a
    // multiple of, so a lost or repeated block of such a size would shift it and show.
    std::string big(16u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    ASSERT_EQ(st_.publish("/big.bin", big), 0);
    Client c(port(), AF_INET, 4096);
    ASSERT_TRUE(c.connected());
    c.send_all("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string start = c.read_exactly(64 * 1024);  // the reply is under way
    ASSERT_EQ(start.size(), 64u * 1024);
    // Replaced and then withdrawn in the middle of the transfer, so the reply can lean neither on
    // the path's current content nor on the path existing. Bytes of the new version would show as
    // z, which the pattern from a to w does not contain.
    ASSERT_EQ(st_.publish("/big.bin", std::string(big.size(), 'z')), 0);
    ASSERT_EQ(st_.publish("/big.bin", ""), 0);
    Reply r = parse_reply(start + c.read_all());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    // Compared with == because a failing EXPECT_EQ would print both 16 MiB strings.
    EXPECT_TRUE(r.body == big) << "the body changed while it was being sent";
}

TEST_F(Websrv, IdleClientsDoNotBlockOthers) {
    // One client sends nothing and the other stops within the request line. A single thread runs
    // the whole server, so one blocking read on either of them would stall the GETs below.
    Client silent(port());
    Client partial(port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(partial.connected());
    partial.send_all("GET /desc.xml HT");
    for (int i = 0; i < 3; ++i) {
        Reply r = get(port(), "/desc.xml");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kDescBytes);
    }
}

TEST(WebsrvConnections, IdleConnectionIsClosedAfterTheTimeout) {
    Settings s;
    // The default of 30 s is longer than the 20 s waited below, so the test passes only if this
    // setting is obeyed.
    s.connection_timeout_s = 1;
    ServerThread st(s);
    ASSERT_NE(st.server(), nullptr);
    Client silent(st.port());
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(silent.wait_closed(20), 0);
}

// Connections in the middle of a request hold their slots: a third client
// waits, unaccepted, until one of them ends, and is served then.
TEST(WebsrvConnections, ConnectionLimitIsApplied) {
    Settings s;
    s.connection_limit = 2;
    ServerThread st(s);
    ASSERT_NE(st.server(), nullptr);
    ASSERT_EQ(st.publish("/desc.xml", kDescBytes), 0);
    ASSERT_EQ(st.publish("/ctl.xml", "<old/>", WEBSRV_URL_WRITABLE), 0);

    // One after the other: a connection still without headers near the
    // limit would be closed to make room.
    const std::string half_upload = "PUT /ctl.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n<h";
    // Held by pointer so that the connection can be closed in the middle of the test.
    auto first = std::make_unique<Client>(st.port());
    first->send_all(half_upload);
    std::this_thread::sleep_for(200ms);
    Client second(st.port());
    second.send_all(half_upload);
    std::this_thread::sleep_for(200ms);

    Client third(st.port());
    third.send_all(http_request("GET", "/desc.xml"));
    // EAGAIN means that the wait ran out with the connection still open and no bytes received. The
    // third connect succeeds all the same, since the kernel completes connections into the listen
    // queue before the server accepts them.
    EXPECT_EQ(third.wait_closed(1), EAGAIN);  // no answer, not closed
    EXPECT_EQ(first->wait_closed(1), EAGAIN);

    // Closing the first client frees a slot. The third client's request has been waiting since it
    // was sent and must now be answered without being sent again.
    first.reset();
    Reply r = parse_reply(third.read_all());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDescBytes);
}

// Sends, shuts its writing side and reads until the server closes (at most
// 10 s without a byte).
std::string send_and_half_close(uint16_t port, const std::string &bytes) {
    // Returns an empty string when the connection fails, the bytes are not all sent or no reply
    // comes, which parse_reply turns into status 0. MSG_NOSIGNAL makes a send to a closed
    // connection fail instead of killing the test with SIGPIPE.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        shutdown(fd, SHUT_WR);
        char buf[4096];
        // Ends on 0, when the server closes, and on -1, when the receive time-out runs out. The
        // text does not tell the two apart, so the caller measures the time.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// A client's end that comes with its last bytes is seen at once, whether
// its request was complete, cut short or in the middle of its body: the
// connection does not wait for a time-out.
TEST(WebsrvConnections, AClientsEndIsSeenAtOnce) {
    ServerThread st;
    ASSERT_NE(st.server(), nullptr);
    ASSERT_EQ(st.publish("/desc.xml", kDescBytes), 0);
    ASSERT_EQ(st.publish("/ctl.xml", "<old/>", WEBSRV_URL_WRITABLE), 0);
    // Status 0 means closed without a reply. The whole request does not ask for the connection to
    // be closed, so the server has to notice the client's end to finish there too.
    struct Case {
        const char *what;
        std::string bytes;
        int status;
    } cases[] = {
        {"whole request", "GET /desc.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"half a request line", "GET /desc.x", 0},
        {"headers not ended", "GET /desc.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0},
        {"body cut short", "PUT /ctl.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n<new", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        Reply r = parse_reply(send_and_half_close(st.port(), c.bytes));
        EXPECT_EQ(r.status, c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the time-outs are 10 s and 30 s
    }
    // The four bytes of the upload that was cut short must not have replaced the document.
    EXPECT_EQ(st.content("/ctl.xml"), "<old/>");
}

// A client that trickles header lines is cut off at the header deadline
// (here the 2 s connection time-out), although every line is new bytes.
TEST(WebsrvConnections, HeadersHaveADeadlineThatBytesDoNotMove) {
    Settings s;
    s.connection_timeout_s = 2;
    ServerThread st(s);
    ASSERT_NE(st.server(), nullptr);
    Crowd slow("127.0.0.1", st.port());
    ASSERT_EQ(slow.open(1), 1u);
    slow.send_each("GET /desc.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    auto start = std::chrono::steady_clock::now();
    // A line goes out every 250 ms, about eight within the 2 s deadline. If new bytes restarted
    // the clock, the connection would outlive the 8 s bound and the check below would fail.
    while (slow.still_open() == 1 && std::chrono::steady_clock::now() - start < 8s) {
        std::this_thread::sleep_for(250ms);
        slow.send_each("X-Slow: 1\r\n");
    }
    EXPECT_EQ(slow.still_open(), 0u);
    // The bound is under 2 s because the clock here starts after the connection was opened and its
    // first lines were sent.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);  // not before the deadline
}

// GETs from 127.0.0.1, one after the other, for the given time; one counts
// as served when it is answered right within `bound`.
struct Served {
    int tried = 0;
    int served = 0;
    std::chrono::milliseconds worst{0};
};

// The clock starts before the connect, so time spent waiting to be accepted counts. A refused
// connection, a wrong body or a late answer raises tried but not served. between runs on the same
// thread after each request, so a slow answer also delays it, and the last request may end after
// duration.
Served probe(uint16_t port, std::chrono::milliseconds duration, std::chrono::seconds bound,
             const std::function<void()> &between = {}) {
    Served out;
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        auto start = std::chrono::steady_clock::now();
        Client c(port);  // gives up after 10 s without a byte
        if (c.connected()) c.send_all(http_request("GET", "/desc.xml"));
        Reply r = c.connected() ? parse_reply(c.read_all()) : Reply{};
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ++out.tried;
        if (r.status == 200 && r.body == kDescBytes && took < bound) ++out.served;
        out.worst = std::max(out.worst, took);
        if (between) between();
        std::this_thread::sleep_for(50ms);
    }
    return out;
}

// One address (127.0.0.2) holds thousands of idle connections or hundreds
// of slow ones; another address is served all the while, with the server
// set up as the library sets it up (300 connections, 30 s).
TEST(WebsrvConnections, OneAddressCannotStarveTheOthers) {
    // Client and server live in one process, so each accepted connection costs two descriptors:
    // 2000 connections need about 4000, and 5000 leaves room for the rest.
    if (!allow_descriptors(5000)) GTEST_SKIP() << "needs a descriptor limit of 5000";
    struct Case {
        const char *what;
        size_t connections;
        bool trickle;
    } cases[] = {{"idle", 2000, false}, {"slowloris", 400, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so that connections left from the idle case do not take
        // slots in the next one.
        ServerThread st;
        ASSERT_NE(st.server(), nullptr);
        ASSERT_EQ(st.publish("/desc.xml", kDescBytes), 0);
        Crowd attackers("127.0.0.2", st.port());
        ASSERT_GE(attackers.open(c.connections), c.connections * 9 / 10);
        // The header lines come without the blank line that would end them, so none of these
        // requests is ever complete.
        if (c.trickle) attackers.send_each("GET /desc.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        auto last_line = std::chrono::steady_clock::now();
        // The lambda runs after every probe but sends at most one more header line per second, and
        // none at all in the idle case.
        Served s = probe(st.port(), 4000ms, 5s, [&] {
            if (!c.trickle || std::chrono::steady_clock::now() - last_line < 1s) return;
            attackers.send_each("X-Slow: 1\r\n");
            last_line = std::chrono::steady_clock::now();
        });
        // Without this check, no probes at all would pass the next one as 0 served of 0 tried.
        EXPECT_GT(s.tried, 0);
        EXPECT_EQ(s.served, s.tried) << "worst " << s.worst.count() << " ms";
        EXPECT_LE(attackers.still_open(), 16u);  // the rest were closed at once
        RecordProperty(std::string(c.what) + "_served", std::to_string(s.served) + "/" + std::to_string(s.tried));
        RecordProperty(std::string(c.what) + "_worst_ms", static_cast<int>(s.worst.count()));
    }
}

// Many addresses together reach the limit: the connection that has waited
// longest for its headers makes room for a new one.
TEST(WebsrvConnections, IdleConnectionsMakeRoomNearTheLimit) {
    Settings s;
    s.connection_limit = 20;
    ServerThread st(s);
    ASSERT_NE(st.server(), nullptr);
    ASSERT_EQ(st.publish("/desc.xml", kDescBytes), 0);
    // Two addresses of ten connections fill the limit of 20 exactly, and the probes come from a
    // third one. The a connections were opened first and have waited longest, so they should be
    // the ones to go and some of b must survive.
    Crowd a("127.0.0.2", st.port()), b("127.0.0.3", st.port());
    ASSERT_EQ(a.open(10), 10u);
    ASSERT_EQ(b.open(10), 10u);
    std::this_thread::sleep_for(300ms);
    Served served = probe(st.port(), 1000ms, 5s);
    EXPECT_EQ(served.served, served.tried);
    // Fewer than 20 left proves that room was made by closing connections, not that the probes
    // fitted in beside them.
    EXPECT_LT(a.still_open() + b.still_open(), 20u);
    EXPECT_GT(b.still_open(), 0u);  // only as many closed as room was needed
}

// The application's children must not inherit the server's sockets.
TEST(WebsrvConnections, SocketsAreCloseOnExec) {
    ServerThread st;
    ASSERT_NE(st.server(), nullptr);
    Client idle(st.port());
    ASSERT_TRUE(idle.connected());
    EXPECT_EQ(get(st.port(), "/none").status, 404);  // by now the idle one is accepted

    int sockets = 0;
    DIR *dir = opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    // Walks the descriptors of the whole test process, so the client sockets are checked together
    // with the server's. The entries for the directory itself and its parent are no links, so
    // readlink fails on them and they are skipped.
    while (dirent *e = readdir(dir)) {
        // Zeroed, and read with one byte to spare, because readlink does not terminate its result.
        char link[64] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof link - 1) <= 0 || std::strncmp(link, "socket:", 7) != 0) continue;
        int flags = fcntl(std::atoi(e->d_name), F_GETFD);
        if (flags < 0) continue;  // closed meanwhile
        ++sockets;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << e->d_name;
    }
    closedir(dir);
    EXPECT_GE(sockets, 3);  // listener, accepted connection, our client
}

// ---- uploads ---------------------------------------------------------------

TEST_F(Websrv, PutAndPostReplaceWritableContent) {
    ASSERT_EQ(st_.publish("/ctl.xml", "<old/>", WEBSRV_URL_WRITABLE), 0);
    for (const char *method : {"PUT", "POST"}) {
        SCOPED_TRACE(method);
        std::string body = std::string("<new by=\"") + method + "\"/>";
        Reply r = roundtrip(port(), http_request(method, "/ctl.xml", "Content-Type: text/xml\r\n", body));
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(st_.content("/ctl.xml"), body);
        Reply g = get(port(), "/ctl.xml");
        EXPECT_EQ(g.body, body);
        // The upload was sent as text/xml without a charset, yet the reply has one: the type still
        // follows the extension, not the header of the upload.
        EXPECT_EQ(g.header("content-type"), "text/xml; charset=\"utf-8\"");
    }
}

TEST_F(Websrv, UploadSizeIsBounded) {
    ASSERT_EQ(st_.publish("/ctl.xml", "<old/>", WEBSRV_URL_WRITABLE), 0);
    // Builds a PUT with a single chunk, its size in hex: small becomes 5, CRLF, small, CRLF, and
    // then the closing 0 chunk.
    auto chunked = [](const std::string &body) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", body.size());
        return std::string(
                   "PUT /ctl.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n") +
               size + body + "\r\n0\r\n\r\n";
    };
    std::string at_limit(WEBSRV_MAX_UPLOAD, 'a');
    std::string over_limit(WEBSRV_MAX_UPLOAD + 1, 'b');
    // Two chunks that only together pass the limit: the sum counts.
    std::string two_chunks = chunked(std::string(0x8000, 'c'));
    // The closing chunk 0, CRLF, CRLF is 5 bytes long, so inserting 5 from the end puts the second
    // chunk just before it. 0x8000 plus 0x8001 makes 65537 bytes.
    two_chunks.insert(two_chunks.size() - 5, "8001\r\n" + std::string(0x8001, 'c') + "\r\n");
    struct Case {
        const char *name;
        std::string raw;
    } cases[] = {
        {"declared length", http_request("PUT", "/ctl.xml", "", over_limit)},
        {"one chunk", chunked(over_limit)},
        {"two chunks", two_chunks},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roundtrip(port(), c.raw).status, 413);
        EXPECT_EQ(st_.content("/ctl.xml"), "<old/>");
    }
    // Exactly the limit must pass, so the bound is inclusive; over_limit above is one byte longer.
    // This also shows that refused uploads do not spoil later ones.
    EXPECT_EQ(roundtrip(port(), http_request("PUT", "/ctl.xml", "", at_limit)).status, 204);
    EXPECT_EQ(st_.content("/ctl.xml"), at_limit);
    EXPECT_EQ(roundtrip(port(), chunked("small")).status, 204);
    EXPECT_EQ(st_.content("/ctl.xml"), "small");
}

TEST_F(Websrv, UploadsOnlyWhereAllowed) {
    // A published path that is not writable gives 405 and names the methods it does allow, while
    // an unknown path gives 404 whatever the method. An upload never creates a path.
    Reply r = roundtrip(port(), http_request("PUT", "/desc.xml", "", "<evil/>"));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "GET, HEAD");
    EXPECT_EQ(st_.content("/desc.xml"), kDescBytes);
    EXPECT_EQ(roundtrip(port(), http_request("POST", "/nothing.xml", "", "x")).status, 404);
    EXPECT_EQ(st_.content("/nothing.xml"), std::nullopt);
    EXPECT_EQ(roundtrip(port(), http_request("DELETE", "/desc.xml")).status, 405);
}

TEST_F(Websrv, ContentCopiesAtMostTheBufferSize) {
    ASSERT_EQ(st_.publish("/six.txt", "abcdef"), 0);
    // length reports the full 6 bytes even when fewer were copied, so a caller can see that the
    // copy was cut and how large a buffer it needs. With size 3 the call succeeds with abc and
    // length 6.
    struct Case {
        uint32_t size;
        const char *want;
    } cases[] = {{0, ""}, {3, "abc"}, {6, "abcdef"}, {10, "abcdef"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        uint32_t length = 0;
        int rc = st_.call([&] { return get_websrv_urlcontent(st_.server(), "/six.txt", buffer, &length, c.size); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(length, 6u);
        // At most 6, so buffer[n] is inside the 16 bytes. Finding the filler there also shows that
        // no terminating NUL is added: the copy is bytes, not a C string.
        size_t n = std::strlen(c.want);
        EXPECT_EQ(std::string(buffer, n), c.want);
        EXPECT_EQ(buffer[n], '#');  // nothing written past the content or the size
    }
    uint32_t length = 77;
    char buffer[4];
    EXPECT_NE(st_.call([&] { return get_websrv_urlcontent(st_.server(), "/none.txt", buffer, &length, 4); }), 0);
}

// ---- credentials -----------------------------------------------------------

class WebsrvAuth : public Websrv {
protected:
    // The base step comes first, as it checks that the server exists and publishes /desc.xml. One
    // flagged and one plain document then let the tests tell the two authentication scopes apart.
    void SetUp() override {
        Websrv::SetUp();
        ASSERT_EQ(st_.publish("/secret.xml", "<secret/>", WEBSRV_URL_AUTH), 0);
        ASSERT_EQ(st_.publish("/open.xml", "<open/>"), 0);
    }
};

TEST_F(WebsrvAuth, BasicProtectsFlaggedUrls) {
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, "admin", "s3cret", 0), 0);
    // wrong! has the same length as s3cret, while s3cret0 and s3cre differ from it only in length,
    // so neither a comparison of lengths nor one of a common prefix would pass. User names are
    // case-sensitive. A missing path stays 404, because this scope asks for credentials on flagged
    // paths only.
    struct Case {
        const char *path;
        std::string credentials;
        int status;
    } cases[] = {
        {"/secret.xml", "", 401},
        {"/secret.xml", basic("admin", "s3cret"), 200},
        {"/secret.xml", basic("admin", "wrong!"), 401},
        {"/secret.xml", basic("Admin", "s3cret"), 401},
        {"/secret.xml", basic("admin", "s3cret0"), 401},
        {"/secret.xml", basic("admin", "s3cre"), 401},
        {"/secret.xml", basic("", ""), 401},
        {"/secret.xml", "Authorization: Basic !!!notbase64\r\n", 401},
        {"/open.xml", "", 200},
        {"/missing.xml", "", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.credentials);
        Reply r = get(port(), c.path, c.credentials);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 401) {
            // rfind with position 0 can match only at the very start, so this checks the prefix.
            EXPECT_EQ(r.header("www-authenticate").rfind("Basic", 0), 0u) << r.header("www-authenticate");
            EXPECT_EQ(r.body.find("secret/"), std::string::npos);
        }
        if (c.status == 200) {
            EXPECT_NE(r.body, "");
        }
    }
}

TEST_F(WebsrvAuth, ScopeAllProtectsEveryPath) {
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_ALL, "admin", "s3cret", 0), 0);
    EXPECT_EQ(get(port(), "/open.xml").status, 401);
    // The credentials are checked before the path is looked up, so a client without them cannot
    // learn which paths exist. With them the same path gives the ordinary 404.
    EXPECT_EQ(get(port(), "/missing.xml").status, 401);
    EXPECT_EQ(get(port(), "/open.xml", basic("admin", "s3cret")).status, 200);
    EXPECT_EQ(get(port(), "/missing.xml", basic("admin", "s3cret")).status, 404);
    EXPECT_EQ(roundtrip(port(), http_request("HEAD", "/desc.xml")).status, 401);
}

TEST_F(WebsrvAuth, UploadNeedsCredentialsFirst) {
    ASSERT_EQ(st_.publish("/ctl.xml", "<old/>", WEBSRV_URL_AUTH | WEBSRV_URL_WRITABLE), 0);
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, "admin", "s3cret", 0), 0);
    EXPECT_EQ(roundtrip(port(), http_request("PUT", "/ctl.xml", "", "<evil/>")).status, 401);
    // The refusal must come before the body has any effect on the content.
    EXPECT_EQ(st_.content("/ctl.xml"), "<old/>");
    EXPECT_EQ(roundtrip(port(), http_request("PUT", "/ctl.xml", basic("admin", "s3cret"), "<new/>")).status, 204);
    EXPECT_EQ(st_.content("/ctl.xml"), "<new/>");
}

TEST_F(WebsrvAuth, NullUserTurnsAuthenticationOff) {
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_ALL, "admin", "s3cret", 0), 0);
    ASSERT_EQ(get(port(), "/secret.xml").status, 401);
    // The null user alone switches authentication off; the password given with it has no effect.
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_ALL, nullptr, "s3cret", 0), 0);
    EXPECT_EQ(get(port(), "/secret.xml").status, 200);
    EXPECT_EQ(get(port(), "/open.xml").status, 200);
}

TEST_F(WebsrvAuth, NullPasswordIsTheEmptyPassword) {
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, "admin", nullptr, 0), 0);
    EXPECT_EQ(get(port(), "/secret.xml", basic("admin", "")).status, 200);
    EXPECT_EQ(get(port(), "/secret.xml", basic("admin", "x")).status, 401);
}

TEST_F(WebsrvAuth, CredentialsAreCopied) {
    std::string user = "admin", password = "s3cret";
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, user.c_str(), password.c_str(), 0), 0);
    // The new texts are as long as the old ones, so they are written into the same storage. A
    // server that had kept the pointers would now expect xxxxx and yyyyyy and refuse the request
    // below.
    user.assign("xxxxx");
    password.assign("yyyyyy");
    EXPECT_EQ(get(port(), "/secret.xml", basic("admin", "s3cret")).status, 200);
}

TEST_F(WebsrvAuth, DigestWhenSelected) {
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, "admin", "s3cret", 1), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/secret.xml";

    auto good = curl({"--digest", "-u", "admin:s3cret", url});
    ASSERT_TRUE(good) << "curl is needed for Digest";
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(good->body, "<secret/>");
    for (const char *credentials : {"admin:wrong", "other:s3cret"})
        EXPECT_EQ(curl({"--digest", "-u", credentials, url})->status, 401) << credentials;
    // Correct credentials sent the Basic way are refused once Digest is selected, so a client
    // cannot fall back to the weaker scheme.
    EXPECT_EQ(curl({"--basic", "-u", "admin:s3cret", url})->status, 401);

    Reply challenge = get(port(), "/secret.xml");
    EXPECT_EQ(challenge.status, 401);
    EXPECT_EQ(challenge.header("www-authenticate").rfind("Digest", 0), 0u);
    // make_config leaves auth_realm null, so this is the realm the server uses when none is
    // configured.
    EXPECT_NE(challenge.header("www-authenticate").find("realm=\"upnpapi\""), std::string::npos);
    EXPECT_EQ(get(port(), "/open.xml").status, 200);
}

// Accepts the flag with and without quotes, as servers write it both ways.
bool says_stale(const Reply &r) {
    std::string challenge = r.header("www-authenticate");
    return challenge.find("stale=true") != std::string::npos || challenge.find("stale=\"true\"") != std::string::npos;
}

// A captured Digest request is worth nothing once it has been used: not
// with the same count, not with an older one, whatever the method.
TEST_F(WebsrvAuth, CapturedDigestRequestsCannotBeReplayed) {
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, "admin", "s3cret", 1), 0);
    Reply challenge = get(port(), "/secret.xml");
    ASSERT_EQ(challenge.status, 401);
    DigestChallenge c = parse_challenge(challenge.header("www-authenticate"));
    ASSERT_FALSE(c.nonce.empty());
    // Keeps nonce and cnonce and changes only the count. The response is computed correctly for
    // each count, so a refusal can come only from the count and not from a wrong digest.
    auto header = [&](unsigned nc) { return digest_header(c, "admin", "s3cret", "GET", "/secret.xml", nc, "c0ffee"); };

    struct Step {
        unsigned nc;
        int status;
    } steps[] = {{1, 200}, {2, 200}, {1, 401}, {2, 401}, {3, 200}, {3, 401}, {5, 200}, {4, 401}};
    int refused = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE("nc=" + std::to_string(step.nc));
        Reply r = get(port(), "/secret.xml", header(step.nc));
        EXPECT_EQ(r.status, step.status);
        if (r.status == 200) {
            EXPECT_EQ(r.body, "<secret/>");
        } else {
            ++refused;
            // stale: a real client asks for a new nonce instead of giving up
            EXPECT_TRUE(says_stale(r)) << r.header("www-authenticate");
            EXPECT_EQ(r.body.find("secret/"), std::string::npos);
        }
    }
    RecordProperty("replays_refused", refused);

    // Another client with the same nonce (it is the same within a second)
    // counts on its own.
    EXPECT_EQ(get(port(), "/secret.xml", digest_header(c, "admin", "s3cret", "GET", "/secret.xml", 1, "other")).status,
              200);
}

// The body of a PUT is not covered by the digest: its nonce is spent, so a
// captured PUT cannot carry another body, and neither can a later count.
TEST_F(WebsrvAuth, DigestUploadsSpendTheirNonce) {
    ASSERT_EQ(st_.publish("/ctl.xml", "<old/>", WEBSRV_URL_AUTH | WEBSRV_URL_WRITABLE), 0);
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, "admin", "s3cret", 1), 0);
    Reply challenge = roundtrip(port(), http_request("PUT", "/ctl.xml", "", "x"));
    ASSERT_EQ(challenge.status, 401);
    DigestChallenge c = parse_challenge(challenge.header("www-authenticate"));
    // The method and the path are part of the digest, so this header is valid for a PUT of
    // /ctl.xml and for nothing else.
    auto header = [&](unsigned nc) { return digest_header(c, "admin", "s3cret", "PUT", "/ctl.xml", nc, "c0ffee"); };

    EXPECT_EQ(roundtrip(port(), http_request("PUT", "/ctl.xml", header(1), "<good/>")).status, 204);
    ASSERT_EQ(st_.content("/ctl.xml"), "<good/>");
    // For a GET, count 2 would pass after 1. After an upload it is refused as stale as well,
    // because the nonce as a whole is spent.
    for (unsigned nc : {1u, 2u}) {
        SCOPED_TRACE("nc=" + std::to_string(nc));
        Reply r = roundtrip(port(), http_request("PUT", "/ctl.xml", header(nc), "evil"));
        EXPECT_EQ(r.status, 401);
        EXPECT_TRUE(says_stale(r)) << r.header("www-authenticate");
        EXPECT_EQ(st_.content("/ctl.xml"), "<good/>");
    }

    // curl follows the stale answer with a new nonce; each of its uploads
    // gets through.
    std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/ctl.xml";
    for (const char *body : {"<one/>", "<two/>"}) {
        auto r = curl({"--digest", "-u", "admin:s3cret", "-X", "PUT", "--data-binary", body, url});
        ASSERT_TRUE(r) << "curl is needed for Digest";
        EXPECT_EQ(r->status, 204) << body;
        EXPECT_EQ(st_.content("/ctl.xml"), body);
    }
}

TEST_F(WebsrvAuth, CredentialsWithANulFail) {
    ASSERT_EQ(st_.auth(WEBSRV_AUTH_FLAGGED, "admin", "secret", 0), 0);
    // The lengths are given so that the NUL and what follows it stay in: 6 + 1 + 4 is 11, and 5 +
    // 1 + 1 is 7. A comparison that stopped at the NUL would see the correct user and password.
    const std::string nul_password("secret\0junk", 11), nul_user("admin\0x", 7);
    struct Case {
        std::string credentials;
        int status;
    } cases[] = {
        {basic("admin", "secret"), 200},
        {basic("admin", nul_password), 401},
        {basic(nul_user, "secret"), 401},
        {"Authorization: Basic " + base64("admin:secret") + "=\r\n", 401},  // bad padding
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.credentials);
        EXPECT_EQ(get(port(), "/secret.xml", c.credentials).status, c.status);
    }
}

// ---- stopping and threads --------------------------------------------------

TEST(WebsrvStop, CallbackFollowsInTheNextPass) {
    auto st = std::make_unique<ServerThread>();
    ASSERT_NE(st->server(), nullptr);
    uint16_t port = st->port();
    ASSERT_EQ(st->publish("/desc.xml", kDescBytes), 0);
    Client idle(port);
    ASSERT_TRUE(idle.connected());
    EXPECT_EQ(get(port, "/desc.xml").status, 200);  // the idle one has been accepted by now

    // Taken before stop(), whose join leaves the thread object with an empty id.
    std::thread::id server_thread = st->id();
    EXPECT_EQ(st->stop(), 0);
    EXPECT_EQ(st->calls_at_stop(), 0);  // not from inside websrv_stop
    EXPECT_EQ(g_stop.calls, 1);
    EXPECT_TRUE(g_stop.in_select);
    EXPECT_EQ(g_stop.thread, server_thread);
    EXPECT_EQ(g_stop.config, nullptr);

    // Stopping also closes connections on which no request was ever sent, and the listener is
    // gone, so a later connect is refused.
    EXPECT_EQ(idle.wait_closed(10), 0);
    Client late(port);
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.connect_errno(), ECONNREFUSED);
}

TEST(WebsrvStop, SecondStopAndForeignThreadsAreRefused) {
    ServerThread st;
    ASSERT_NE(st.server(), nullptr);
    websrv *server = st.server();
    uint32_t length = 0;
    char buffer[8];
    // These calls come straight from the test thread, not through call(). Each must report an
    // error without touching the server, which the two checks after them confirm: nothing was
    // published, and serving goes on.
    EXPECT_NE(set_websrv_url(server, "/x.xml", "x", 1, 0), 0);
    EXPECT_NE(get_websrv_urlcontent(server, "/desc.xml", buffer, &length, sizeof buffer), 0);
    EXPECT_NE(websrv_set_auth_param(server, 32, "a", "b", 0), 0);
    EXPECT_NE(websrv_stop(server), 0);
    EXPECT_EQ(st.content("/x.xml"), std::nullopt);
    EXPECT_EQ(get(st.port(), "/desc.xml").status, 404);  // still serving, nothing published

    EXPECT_NE(websrv_stop(nullptr), 0);
    EXPECT_NE(set_websrv_url(nullptr, "/x.xml", "x", 1, 0), 0);
    int again = 0;
    // The lambda runs right after the first websrv_stop() and before the next pass, the one moment
    // when a second stop can be tried on a handle that still exists. It must fail and must not
    // bring a second callback.
    EXPECT_EQ(st.stop([&] { again = websrv_stop(server); }), 0);  // the handle lives until the next pass
    EXPECT_NE(again, 0);
    EXPECT_EQ(g_stop.calls, 1);
}

TEST(WebsrvStop, ReleasingTheLoopStopsARunningServer) {
    reset_stop_record();
    uint16_t port = 0;
    // The server is created and released on one thread of its own, with no select pass between.
    // port is a plain variable and is read after the join; if the start fails it stays 0 and the
    // assertion below reports it.
    std::thread t([&] {
        Settings s;
        websrv_config *config = make_config(s);
        g_stop.config = config;
        websrv *server = websrv_init(config, 0, &on_stop);
        if (!server) return;
        port = server->http_port;
        cfile_exit();  // no websrv_stop: the loop's end must not leak the server
    });
    t.join();
    ASSERT_NE(port, 0);
    // The loop's end must run the callback as a normal stop does, since that is what frees the
    // config.
    EXPECT_EQ(g_stop.calls, 1);
    Client late(port);
    EXPECT_FALSE(late.connected());
}

}  // namespace
