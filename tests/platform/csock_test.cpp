// Socket loop and address helpers of mirqutil.
#include "mirqcsock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// ---- address helpers ------------------------------------------------------

struct AddrCase {
    const char *text;
    uint16_t port;
    const char *url_host;  // null: the text must be refused
};

// The record is placed at an odd address on purpose: callers hand in plain
// byte buffers. Bytes around it must never be written.
class AddressRoom {
public:
    AddressRoom() { std::memset(bytes_, 0xab, sizeof bytes_); }
    void *record() { return bytes_ + 1; }
    // Covers the record as well as the guards: a refused text must leave the caller's record as it
    // was.
    bool untouched() const {
        for (unsigned char b : bytes_)
            if (b != 0xab) return false;
        return true;
    }
    // For successful calls, where the record itself has to change and just the bytes beside it
    // must not.
    bool guards_intact() const { return bytes_[0] == 0xab && bytes_[25] == 0xab; }

private:
    // One guard byte, 24 bytes of record, one guard byte: the record takes indexes 1 to 24, the
    // guards are 0 and 25. A larger record needs a larger array and a new index in guards_intact.
    unsigned char bytes_[26];
};

// Parses a literal and prints it again, so the expected text is the normal form: IPv4 stays bare,
// IPv6 gets brackets whether or not the input had them, and 2001:DB8:0:0:0:0:0:1 is shortened and
// put in lower case. The percent sign before a zone becomes %25, so %4000000 turns into
// %254000000.
TEST(CsockAddress, LiteralsBecomeUrlHosts) {
    std::vector<AddrCase> cases = {
        {"127.0.0.1", 80, "127.0.0.1:80"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"::1", 80, "[::1]:80"},
        {"[::1]", 8080, "[::1]:8080"},
        {"2001:DB8:0:0:0:0:0:1", 1900, "[2001:db8::1]:1900"},
        {"::ffff:192.168.0.1", 49152, "[::ffff:192.168.0.1]:49152"},
        {"fe80::1%4000000", 80, "[fe80::1%254000000]:80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        AddressRoom room;
        ASSERT_EQ(csock_str2inaddr(c.text, room.record()), 0);
        EXPECT_TRUE(room.guards_intact());
        const char *host = csock_inaddr2urlstr(room.record(), c.port);
        ASSERT_NE(host, nullptr);
        EXPECT_STREQ(host, c.url_host);
    }
}

TEST(CsockAddress, ZoneByInterfaceName) {
    // The zone name must resolve to an interface on this machine, so without lo the parse could
    // not succeed.
    if (if_nametoindex("lo") == 0) GTEST_SKIP() << "no loopback interface named lo";
    AddressRoom room;
    ASSERT_EQ(csock_str2inaddr("fe80::1%lo", room.record()), 0);
    // The zone comes back as the interface's name, not as its index.
    EXPECT_STREQ(csock_inaddr2urlstr(room.record(), 80), "[fe80::1%25lo]:80");
}

TEST(CsockAddress, RecordLayout) {
    csock_inaddr v4, v6;
    ASSERT_EQ(csock_str2inaddr("192.168.1.2", &v4), 0);
    EXPECT_EQ(v4.family, CSOCK_INADDR_IPV4);
    EXPECT_EQ(v4.scope_id, 0u);
    const uint8_t want4[4] = {192, 168, 1, 2};
    // The address is stored in network order, first octet first. An IPv4 address fills just the
    // first 4 bytes; the rest is not compared.
    EXPECT_EQ(std::memcmp(v4.addr, want4, 4), 0);

    ASSERT_EQ(csock_str2inaddr("::1", &v6), 0);
    EXPECT_EQ(v6.family, CSOCK_INADDR_IPV6);
    uint8_t want6[16] = {};
    want6[15] = 1;
    EXPECT_EQ(std::memcmp(v6.addr, want6, 16), 0);
}

// Only a bare literal passes, with no spaces, port or host name around it. Brackets must be paired
// and hold an IPv6 address, and a zone must follow an IPv6 address and be neither empty, zero nor
// an unknown interface.
TEST(CsockAddress, RefusesWhatIsNotALiteral) {
    // Longer than any address literal, to test the length limit. The table keeps its c_str(), so
    // the string has to outlive the loop.
    std::string overlong(200, '1');
    const char *bad[] = {nullptr,
                         "",
                         "localhost",
                         "1.2.3",
                         "256.0.0.1",
                         "1.2.3.4 ",
                         " 1.2.3.4",
                         "127.0.0.1:80",
                         "::1::",
                         "[::1",
                         "::1]",
                         "[127.0.0.1]",
                         "[]",
                         "fe80::1%",
                         "fe80::1%nosuchif0",
                         "1.2.3.4%1",
                         "[::1]:80",
                         "fe80::1%0",
                         overlong.c_str()};
    for (const char *text : bad) {
        SCOPED_TRACE(text ? text : "(null)");
        AddressRoom room;
        EXPECT_LT(csock_str2inaddr(text, room.record()), 0);
        EXPECT_TRUE(room.untouched());
    }
}

TEST(CsockAddress, UrlStrOfNoRecord) {
    EXPECT_EQ(csock_inaddr2urlstr(nullptr, 80), nullptr);
    // The size of a whole record, so the refusal comes from the family field and not from reading
    // past the end.
    unsigned char zero[24] = {};
    EXPECT_EQ(csock_inaddr2urlstr(zero, 80), nullptr);
}

TEST(CsockAddress, UrlStrBufferBelongsToTheThread) {
    csock_inaddr a, b;
    ASSERT_EQ(csock_str2inaddr("10.1.2.3", &a), 0);
    ASSERT_EQ(csock_str2inaddr("::1", &b), 0);
    const char *mine = csock_inaddr2urlstr(&a, 1);
    std::string theirs;
    // The result is copied into a string inside the thread, because the buffer belongs to that
    // thread and must not be used after it ends. `mine` is read again afterwards to show that the
    // other call did not overwrite it.
    std::thread other([&] { theirs = csock_inaddr2urlstr(&b, 2); });
    other.join();
    EXPECT_EQ(theirs, "[::1]:2");
    EXPECT_STREQ(mine, "10.1.2.3:1");
}

// ---- socket loop -------------------------------------------------------------

// A poller whose behaviour each test scripts.
struct Probe {
    // Stays -1 for a probe that watches no descriptor; fill then adds nothing and run sees no
    // events.
    int read_fd = -1;
    int fills = 0;
    int runs = 0;
    int releases = 0;
    bool saw_readable = false;
    short revents = 0;
    // Set anew by each fill and meaningful just for the run of the same pass.
    int slot = -1;
    // The wait in microseconds as fill received it, before lower_to changes it.
    long timeout_seen = -1;
    long lower_to = -1;  // >= 0: fill lowers the wait to this
    // Called as the last step of fill, as on_run is of run, so a test can add or remove pollers in
    // the middle of a pass.
    std::function<void()> on_fill;
    std::function<void()> on_run;
    // 0 means not registered, which is also what csock_poller_add returns on refusal.
    csock_poller_t id = 0;

    Probe() = default;
    // The loop holds the address of the probe as its context, so a copy would share the id and
    // remove the original's registration.
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;
    ~Probe() {
        if (id) csock_poller_remove(id);  // -1 when already gone: fine
    }

    // The order counts: timeout_seen is noted first, so a test can cut the wait to 0 and still
    // check the value the loop passed in.
    static void fill(void *ctx, csock_pollset *set, long *timeout_us) {
        auto *p = static_cast<Probe *>(ctx);
        ++p->fills;
        p->timeout_seen = *timeout_us;
        p->slot = p->read_fd >= 0 ? csock_pollset_add(set, p->read_fd, POLLIN) : -1;
        if (p->lower_to >= 0) *timeout_us = p->lower_to;
        if (p->on_fill) p->on_fill();
    }
    static void run(void *ctx, const csock_pollset *set) {
        auto *p = static_cast<Probe *>(ctx);
        ++p->runs;
        p->revents = p->slot >= 0 ? csock_pollset_revents(set, p->slot) : 0;
        p->saw_readable = (p->revents & POLLIN) != 0;
        if (p->on_run) p->on_run();
    }
    static void release(void *ctx) { ++static_cast<Probe *>(ctx)->releases; }

    csock_poller_t add() {
        // One table serves all probes; the context pointer tells them apart.
        static const csock_poller_ops ops = {&Probe::fill, &Probe::run, &Probe::release};
        id = csock_poller_add(&ops, this);
        return id;
    }
};

class CsockLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        // A zero wait makes a pass return at once when nothing is ready. Tests that need another
        // wait set their own.
        csock_timeout none{0, 0};
        csock_set_select_timeout(&none);
    }
    void TearDown() override {
        // Ends this thread's loop, which also resets its time-out, so nothing carries over into
        // the next test on the same thread. The probes of the test body are destroyed by then.
        cfile_exit();
        close(pair_[0]);
        close(pair_[1]);
    }
    // Tests watch pair_[0] and write to pair_[1] to make it readable.
    int pair_[2] = {-1, -1};
};

TEST_F(CsockLoop, ServesReadySocketsAndRunsOnTimeout) {
    Probe p;
    p.read_fd = pair_[0];
    ASSERT_NE(p.add(), 0u);

    EXPECT_EQ(csock_select(), 0);
    EXPECT_EQ(p.fills, 1);
    EXPECT_EQ(p.runs, 1);  // also when nothing was ready
    EXPECT_FALSE(p.saw_readable);

    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    // The result counts ready descriptors, not pollers run: the first pass returned 0 and still
    // ran the probe.
    EXPECT_EQ(csock_select(), 1);
    EXPECT_EQ(p.runs, 2);
    EXPECT_TRUE(p.saw_readable);
}

TEST_F(CsockLoop, FillSeesTheThreadTimeout) {
    Probe p;
    ASSERT_NE(p.add(), 0u);
    struct {
        csock_timeout set;
        long want_us;
    } cases[] = {{{2, 500}, 2000500}, {{0, 10000}, 10000}, {{-1, -5}, 0}};
    // Seconds and microseconds are added up: {2, 500} gives 2 * 1000000 + 500 = 2000500. A
    // negative time-out counts as 0 and not as an endless wait.
    for (const auto &c : cases) {
        csock_set_select_timeout(&c.set);
        p.lower_to = 0;  // keep the pass short
        csock_select();
        EXPECT_EQ(p.timeout_seen, c.want_us);
    }
    csock_set_select_timeout(nullptr);
    csock_select();
    EXPECT_EQ(p.timeout_seen, 1000000);  // the default
}

TEST_F(CsockLoop, PollerCanShortenTheWait) {
    csock_timeout long_wait{30, 0};
    csock_set_select_timeout(&long_wait);
    Probe p;
    p.lower_to = 0;
    ASSERT_NE(p.add(), 0u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(csock_select(), 0);
    // Not a speed check: without the cap this pass would take 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(CsockLoop, RemovalDuringAPassTakesEffectAtOnce) {
    Probe a, b;
    ASSERT_NE(a.add(), 0u);
    ASSERT_NE(b.add(), 0u);
    // a was added first and so runs first. Both fills are over by then, which is why b ends with
    // one fill and no run.
    a.on_run = [&] { EXPECT_EQ(csock_poller_remove(b.id), 0); };
    csock_select();
    EXPECT_EQ(b.fills, 1);
    EXPECT_EQ(b.runs, 0);  // removed before its turn in the same pass
    EXPECT_EQ(csock_poller_remove(b.id), -1);

    // a removes itself in the second pass, while its own callback is still running. The third pass
    // no longer visits it, so its counters stay at 2.
    a.on_run = [&] { EXPECT_EQ(csock_poller_remove(a.id), 0); };
    csock_select();
    csock_select();
    EXPECT_EQ(a.runs, 2);
    EXPECT_EQ(a.fills, 2);
    EXPECT_EQ(b.fills, 1);

    cfile_exit();
    EXPECT_EQ(a.releases + b.releases, 0);  // removed pollers are not released
}

TEST_F(CsockLoop, PollerAddedDuringAPassJoinsTheNext) {
    Probe a, c;
    ASSERT_NE(a.add(), 0u);
    // The hook runs while the loop is walking its pollers, so the addition must not disturb that
    // walk. The test on c.id keeps later passes from registering c again.
    a.on_fill = [&] {
        if (!c.id) {
            EXPECT_NE(c.add(), 0u);
        }
    };
    csock_select();
    EXPECT_EQ(c.fills + c.runs, 0);
    csock_select();
    EXPECT_EQ(c.fills, 1);
    EXPECT_EQ(c.runs, 1);
}

TEST_F(CsockLoop, ClosedDescriptorIsReportedToItsPollerOnly) {
    Probe stale, live;
    stale.read_fd = dup(pair_[0]);
    ASSERT_GE(stale.read_fd, 0);
    // Nothing may open a descriptor between here and the pass, since the system could hand out the
    // same number again and the probe would watch a live one.
    close(stale.read_fd);  // a component that kept a closed descriptor
    live.read_fd = pair_[0];
    ASSERT_NE(stale.add(), 0u);
    ASSERT_NE(live.add(), 0u);
    // The closed descriptor counts as ready, so its poller learns of it through POLLNVAL while the
    // pass goes on to serve the other.
    EXPECT_EQ(csock_select(), 1);
    EXPECT_EQ(stale.revents, POLLNVAL);
    EXPECT_EQ(live.revents, 0);
    EXPECT_EQ(live.runs, 1);
}

// Descriptors past 1024 (where a select() set ends) are watched like any.
TEST_F(CsockLoop, ServesDescriptorsAboveTheSelectRange) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2100) GTEST_SKIP() << "the hard descriptor limit is below 2100";
    rlimit raised = limit;
    // F_DUPFD fails when its minimum is not below the soft limit, so the limit is raised before a
    // number from 2000 up is asked for.
    raised.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int high = fcntl(pair_[0], F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    Probe p;
    p.read_fd = high;
    ASSERT_NE(p.add(), 0u);
    EXPECT_EQ(csock_select(), 0);
    EXPECT_FALSE(p.saw_readable);
    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    EXPECT_EQ(csock_select(), 1);
    EXPECT_TRUE(p.saw_readable);
    // Removed before the descriptor is closed, so the loop holds no dead number. Clearing the id
    // keeps the destructor from removing it a second time.
    csock_poller_remove(p.id);
    p.id = 0;
    close(high);
    // The limit belongs to the whole process and would otherwise stay raised for later tests.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(CsockPollset, SlotsOutsideThePassReadAsNothing) {
    // The start values differ from the expected ones, so a field that no callback wrote fails its
    // check.
    struct Peek {
        int slot_a = -1, slot_b = -1, refused = 0;
        short a = -1, b = -1, outside = -1;
    } peek;
    static const csock_poller_ops ops = {[](void *ctx, csock_pollset *set, long *timeout_us) {
                                             auto *pk = static_cast<Peek *>(ctx);
                                             // Descriptors 0 and 1 serve just to fill two slots;
                                             // their real events are not checked.
                                             pk->slot_a = csock_pollset_add(set, 0, POLLIN);
                                             pk->slot_b = csock_pollset_add(set, 1, POLLOUT);
                                             // A refused descriptor takes no slot, so slot_b + 1
                                             // below is the first index past the end.
                                             pk->refused = csock_pollset_add(set, -1, POLLIN);
                                             *timeout_us = 0;
                                         },
                                         [](void *ctx, const csock_pollset *set) {
                                             auto *pk = static_cast<Peek *>(ctx);
                                             // Three reads that have no slot behind them: a
                                             // negative index, one past the last, and a null set.
                                             // They must give 0, as for a descriptor without
                                             // events.
                                             pk->a = csock_pollset_revents(set, -1);
                                             pk->outside = csock_pollset_revents(set, pk->slot_b + 1);
                                             pk->b = csock_pollset_revents(nullptr, pk->slot_b);
                                         },
                                         nullptr};
    csock_poller_t id = csock_poller_add(&ops, &peek);
    ASSERT_NE(id, 0u);
    csock_select();
    EXPECT_EQ(peek.slot_a, 0);
    EXPECT_EQ(peek.slot_b, 1);
    EXPECT_EQ(peek.refused, -1);
    EXPECT_EQ(peek.a, 0);
    EXPECT_EQ(peek.outside, 0);
    EXPECT_EQ(peek.b, 0);
    // The context is a local variable, so the poller must go before the function returns.
    csock_poller_remove(id);
}

TEST_F(CsockLoop, PollersBelongToTheirThread) {
    Probe p;
    ASSERT_NE(p.add(), 0u);
    int removed_elsewhere = 0;
    std::thread other([&] {
        // The time-out is kept per thread too; without this the other thread would wait for the
        // default second.
        csock_timeout none{0, 0};
        csock_set_select_timeout(&none);
        csock_select();
        // The id is unknown to this thread's loop, so the removal fails and leaves the
        // registration alone, as the last check on the owning thread shows.
        removed_elsewhere = csock_poller_remove(p.id);
    });
    other.join();
    EXPECT_EQ(p.fills + p.runs, 0);
    EXPECT_EQ(removed_elsewhere, -1);
    csock_select();
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(csock_poller_remove(p.id), 0);
}

TEST_F(CsockLoop, ReleasingTheLoopReleasesItsPollers) {
    Probe kept, gone;
    ASSERT_NE(kept.add(), 0u);
    ASSERT_NE(gone.add(), 0u);
    ASSERT_EQ(csock_poller_remove(gone.id), 0);
    // A value other than the default, so the check further down can show that cfile_exit discarded
    // it.
    csock_timeout some{5, 0};
    csock_set_select_timeout(&some);

    cfile_exit();
    EXPECT_EQ(kept.releases, 1);
    EXPECT_EQ(gone.releases, 0);
    EXPECT_EQ(csock_poller_remove(kept.id), -1);

    // Starts a new loop on the same thread: registration works again after cfile_exit, and the old
    // poller is not visited.
    Probe fresh;
    ASSERT_NE(fresh.add(), 0u);
    fresh.lower_to = 0;
    csock_select();
    EXPECT_EQ(kept.fills, 0);
    EXPECT_EQ(fresh.timeout_seen, 1000000);  // back to the default

    // A thread that ends with a registered poller releases it as well.
    Probe orphan;
    // The thread ends without calling cfile_exit, so its own clean-up has to call release. The
    // probe outlives the thread, which lets the count be read after the join.
    std::thread t([&] { orphan.add(); });
    t.join();
    EXPECT_EQ(orphan.releases, 1);
}

// fill and run are required, while release may be null, as in the pollset test above. Since 0 is
// the refusal value it is no valid id, and removing it fails like any unknown one.
TEST(CsockPoller, RefusesIncompleteOps) {
    csock_poller_ops no_run = {&Probe::fill, nullptr, nullptr};
    csock_poller_ops no_fill = {nullptr, &Probe::run, nullptr};
    Probe p;
    EXPECT_EQ(csock_poller_add(nullptr, &p), 0u);
    EXPECT_EQ(csock_poller_add(&no_run, &p), 0u);
    EXPECT_EQ(csock_poller_add(&no_fill, &p), 0u);
    EXPECT_EQ(csock_poller_remove(0), -1);
}

}  // namespace
