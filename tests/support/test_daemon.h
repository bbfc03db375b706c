// A stand-in for upnpd in integration tests.
//
// It binds the daemon's control socket, records every datagram that arrives,
// answers requests by a script the test sets, and sends the daemon's own
// messages (and malformed ones) to an application's control socket. It does
// its own parsing and framing so that a fault in the library's parser cannot
// hide a fault in the library's sender.
//
// Threads: one thread receives and records; a second one sends scripted
// answers, so that delayed and held answers never stop the recording. Every
// public member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace upnpapi_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr const char *kDaemonPath = "/var/tmp/me_upnpd.ctl";
inline constexpr std::uint8_t kMarker = 0x80;

// "/var/tmp/me_<app>.ctl"
std::string app_socket_path(std::string_view app);

// --- escape form -----------------------------------------------------------
// A backslash escapes the next character; a lone backslash at the very end of
// the text stays. Fields are split at every unescaped separator.

// Pieces between unescaped separators, escapes kept (the bytes as received).
std::vector<std::string> split_raw(std::string_view text, char sep = ':');
// The same pieces with one level of escapes removed.
std::vector<std::string> split_fields(std::string_view text, char sep = ':');
// Removes one level of escapes from a single piece.
std::string unescape(std::string_view piece);
// Puts a backslash before every `ch` and every backslash.
std::string quote(std::string_view text, char ch = ':');

// 0x80, the text, a NUL.
Bytes frame(std::string_view text);

// --- what was received ------------------------------------------------------
struct Datagram {
    std::uint64_t index = 0;  // arrival number, never reused (not reset by clear())
    Clock::time_point when{};
    Bytes bytes;                          // as read (at most kMaxRecord bytes)
    std::size_t length = 0;               // real datagram length, larger than bytes.size() when cut
    std::string sender;                   // sender's path; "" unnamed, "@name" abstract
    std::string text;                     // from byte 1 up to the first NUL (or the end)
    std::string keyword;                  // element 0 of the split text, unescaped
    std::vector<std::string> fields;      // field 1 at [0], unescaped
    std::vector<std::string> raw_fields;  // field 1 at [0], as received

    // Marker 0x80 first, one NUL and that one last, at least one text byte.
    bool well_framed() const;
    // 1-based, as in the protocol; "" when absent.
    bool has_field(std::size_t n) const { return n >= 1 && n <= fields.size(); }
    std::string field(std::size_t n) const { return has_field(n) ? fields[n - 1] : std::string(); }
    std::string raw_field(std::size_t n) const { return has_field(n) ? raw_fields[n - 1] : std::string(); }
};

// Parses one datagram as read; no I/O, so it is testable by itself.
Datagram parse_datagram(Bytes bytes, std::size_t length, std::string sender);

// --- what is sent ------------------------------------------------------------
struct SentDatagram {
    Clock::time_point when{};
    std::string to;  // destination path
    Bytes bytes;
    int error = 0;  // errno of the failed send, 0 sent
};

// How to answer one received datagram. The default-constructed value is the
// default reply: "<reply keyword>:<raw field 1>:<raw field 2>:0[:defaults]".
struct Answer {
    bool send = true;                           // false: no answer at all
    std::optional<std::string> keyword;         // default: reply keyword of the request
    std::optional<std::string> field1, field2;  // default: the request's, as received
    std::string code = "0";                     // code field, as text ("" and " -3" are allowed)
    // Fields after the code, put in as given (escape them yourself with quote()).
    // Default: ADDDEV six device strings, GETVAR service, variable, value, else none.
    std::optional<std::vector<std::string>> extra;
    std::optional<std::string> text;  // send this text (framed) instead
    std::optional<Bytes> raw;         // send exactly these bytes instead
    milliseconds delay{0};            // from receipt, or from release when held
    int copies = 1;                   // 2: the answer goes out twice
    bool hold = false;                // keep until release()/release_all()

    static Answer none() {
        Answer a;
        a.send = false;
        return a;
    }
    static Answer with_code(int c) {
        Answer a;
        a.code = std::to_string(c);
        return a;
    }
    static Answer with_text(std::string t) {
        Answer a;
        a.text = std::move(t);
        return a;
    }
    static Answer with_raw(Bytes b) {
        Answer a;
        a.raw = std::move(b);
        return a;
    }
    Answer &fields(std::vector<std::string> f) {
        extra = std::move(f);
        return *this;
    }
    Answer &after(milliseconds d) {
        delay = d;
        return *this;
    }
    Answer &twice() {
        copies = 2;
        return *this;
    }
    Answer &held() {
        hold = true;
        return *this;
    }
};

// Returns the answer for a datagram, or nullopt for the default policy.
// Called on the receiving thread, without the daemon's lock held: it may call
// the daemon (send(), set_var() ...), but must not wait for later datagrams.
using Handler = std::function<std::optional<Answer>(const Datagram &)>;

struct HeldAnswer {
    std::uint64_t id = 0;       // for release(); ids grow in order of holding
    std::uint64_t request = 0;  // Datagram::index of the request
    std::string to;
    Bytes bytes;            // the framed answer
    milliseconds delay{0};  // counted from release
    int copies = 1;
};

class TestDaemon {
public:
    // Largest datagram kept in a record; longer ones are cut (length says so).
    static constexpr std::size_t kMaxRecord = 65536;

    // Binds `path` (a stale socket file is removed; a path on which some
    // process still receives is refused) and starts both threads.
    // Throws std::system_error / std::runtime_error on failure.
    explicit TestDaemon(std::string path = kDaemonPath);
    ~TestDaemon();  // stops both threads, drops unsent answers, closes, unlinks
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    const std::string &path() const { return path_; }

    // --- records -----------------------------------------------------------
    std::vector<Datagram> received() const;
    std::size_t count() const;
    std::size_t count(std::string_view keyword) const;  // exact, case-sensitive
    std::size_t count_if(const std::function<bool(const Datagram &)> &pred) const;
    std::uint64_t next_index() const;  // index the next datagram will get
    void clear();                      // forgets records and the sent log

    // The predicate runs under the daemon's lock: it must not call the daemon.
    // First record (in arrival order) that matches, waiting up to `timeout`.
    std::optional<Datagram> wait_for(const std::function<bool(const Datagram &)> &pred,
                                     milliseconds timeout = milliseconds(5000)) const;
    // The first `count` matching records, once that many are there.
    std::optional<std::vector<Datagram>> wait_for_n(const std::function<bool(const Datagram &)> &pred,
                                                    std::size_t count, milliseconds timeout = milliseconds(5000)) const;
    std::optional<std::vector<Datagram>> wait_for_keyword(std::string_view keyword, std::size_t count = 1,
                                                          milliseconds timeout = milliseconds(5000)) const;

    // --- answering -----------------------------------------------------------
    void set_handler(Handler h);                            // empty: default policy only
    void set_device_strings(std::array<std::string, 6> s);  // plain; escaped when sent
    // Values for GETVAR_RESP by (service, variable), plain (escaped when
    // sent); a SETVAR stores its value here too. Unknown: default_value.
    void set_var(std::string service, std::string variable, std::string value);
    std::optional<std::string> var(const std::string &service, const std::string &variable) const;
    void set_default_var_value(std::string value);
    // The answer the default policy gives (nullopt: it gives none).
    std::optional<Answer> default_answer(const Datagram &d) const;

    std::vector<HeldAnswer> held() const;
    std::optional<std::vector<HeldAnswer>> wait_for_held(std::size_t count,
                                                         milliseconds timeout = milliseconds(5000)) const;
    bool release(std::uint64_t id);  // false: no such held answer
    std::size_t release_all();       // in order of holding
    std::size_t drop_held();         // forgets them unsent

    // Every datagram the daemon sent or tried to send (answers and send*()),
    // logged just after its send returns: an answer can reach the application
    // before it is logged, so wait_for_sent() rather than read sent() at once.
    std::vector<SentDatagram> sent() const;
    std::optional<std::vector<SentDatagram>> wait_for_sent(std::size_t count,
                                                           milliseconds timeout = milliseconds(5000)) const;

    // --- sending -------------------------------------------------------------
    // All return 0 or the errno of the failure. While the receiver's queue is
    // full they retry until the send timeout (default 2 s), then give EAGAIN.
    int send(std::string_view app, std::string_view text);   // framed
    int send_raw(std::string_view app, const Bytes &bytes);  // as given
    int send_to_path(const std::string &to, const Bytes &bytes);
    // From a socket bound at `from` (empty: an unbound socket) instead of the
    // daemon's; for the library's sender check.
    int send_from(const std::string &from, std::string_view app, std::string_view text);
    int send_from_other(std::string_view app, std::string_view text);  // from kOtherPath
    void set_send_timeout(milliseconds t);

    static constexpr const char *kOtherPath = "/var/tmp/me_upnpd_other.ctl";

    // Texts put in plain are escaped for ':'; `id` and `reqno` go in as given
    // (the identifier travels in its kept, escaped form).
    static std::string action_text(std::string_view id, std::string_view reqno, std::string_view action,
                                   const std::vector<std::pair<std::string, std::string>> &args = {},
                                   const std::array<std::string, 4> &fields3to6 = {"192.168.1.2", "0", "uuid:peer",
                                                                                   "0"});
    static std::string setinfop_text(std::string_view id, std::string_view reqno, std::string_view info);
    static std::string setauth_text(std::string_view id, std::string_view reqno, std::string_view user,
                                    std::string_view password);
    static std::string devdown_text(std::string_view id);

    int send_action(std::string_view app, std::string_view id, std::string_view reqno, std::string_view action,
                    const std::vector<std::pair<std::string, std::string>> &args = {});
    int send_setinfop(std::string_view app, std::string_view id, std::string_view reqno, std::string_view info);
    int send_setauth(std::string_view app, std::string_view id, std::string_view reqno, std::string_view user,
                     std::string_view password);
    int send_devdown(std::string_view app, std::string_view id);
    std::uint32_t next_reqno();  // 1, 2, 3 ... for the daemon's own messages

    // --- faults --------------------------------------------------------------
    // Once pause_reading() returns, nothing is read until resume_reading():
    // the socket's queue fills and senders block or get EAGAIN.
    void pause_reading();
    void resume_reading();
    bool reading() const;

    // Exceptions thrown by the handler (message texts), so a test can fail on them.
    std::vector<std::string> handler_errors() const;

private:
    struct Outgoing {
        Clock::time_point due;
        std::uint64_t order;
        std::string to;
        Bytes bytes;
        int copies;
    };

    void receive_loop();
    void send_loop();
    void handle(const Datagram &d);
    Bytes build_answer(const Datagram &d, const Answer &a) const;
    void schedule_locked(Outgoing o);  // mu_ held
    int send_now(int fd, const std::string &to, const Bytes &bytes);
    void log_sent(const std::string &to, const Bytes &bytes, int error);
    bool wake();

    std::string path_;
    int fd_ = -1;
    int wake_fd_ = -1;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;  // records, held, sent, pause handshake
    std::condition_variable send_cv_;     // the send queue
    bool stopping_ = false;
    std::atomic<bool> stop_flag_{false};  // stopping_, readable without mu_
    bool paused_ = false;
    bool pause_seen_ = false;

    std::vector<Datagram> records_;
    std::uint64_t next_index_ = 0;
    std::vector<SentDatagram> sent_;
    std::vector<std::string> handler_errors_;

    Handler handler_;
    std::array<std::string, 6> device_strings_{"0", "", "", "", "", ""};
    std::map<std::pair<std::string, std::string>, std::string> vars_;
    std::string default_value_;

    std::vector<HeldAnswer> held_;
    std::uint64_t next_held_ = 1;

    std::vector<Outgoing> queue_;  // heap by (due, order)
    std::uint64_t next_order_ = 0;
    milliseconds send_timeout_{2000};
    std::uint32_t next_reqno_ = 1;

    std::thread receiver_;
    std::thread sender_;
};

}  // namespace upnpapi_test
