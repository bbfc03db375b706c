/*
 * Plays the daemon's end of the control socket for a test, on two threads that share one mutex.
 * The receiving thread polls the socket, parses and records each datagram, then asks the handler
 * or the default policy for an answer. That answer goes either to the held list, until a test
 * releases it, or to a heap ordered by due time, which the sending thread empties. Direct sends
 * run on the caller's own thread and share the retry logic with the scripted ones. Waiting calls
 * sleep on one condition variable that new records, held answers and log entries signal. Functions
 * that take the mutex themselves must be called without it, since it is not recursive.
 */
#include "test_daemon.h"

#include "wire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace upnpapi_test {

namespace {

// Both sides pass the full structure size, not the path's length.
constexpr socklen_t kAddrLen = sizeof(sockaddr_un);
// Two bytes of address family and 108 of path. A platform with another layout fails to compile
// here instead of sending addresses of a different length.
static_assert(sizeof(sockaddr_un) == 110, "the protocol's address length is 2 + 108");

// Accepts paths of 1 to 107 bytes: at 108 there would be no room for the closing NUL, which the
// memset supplies. Zeroing the whole structure matters also because its full size is passed to the
// kernel, so the bytes behind the path are part of what is handed over.
bool make_addr(const std::string &path, sockaddr_un &addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Turns the address that recvmsg filled in into text. A length that ends before the path means an
// unnamed socket and gives "". A leading NUL marks an abstract name, whose length alone bounds it,
// so later NULs are kept as part of it. A file path ends at its first NUL or at the given length,
// hence strnlen.
std::string sender_of(const sockaddr_un &addr, socklen_t len) {
    const auto off = offsetof(sockaddr_un, sun_path);
    if (len <= off) return {};
    const std::size_t room = std::min<std::size_t>(len - off, sizeof addr.sun_path);
    if (addr.sun_path[0] == '\0') return "@" + std::string(addr.sun_path + 1, room - 1);
    return std::string(addr.sun_path, strnlen(addr.sun_path, room));
}

// Reads errno at the call, so callers build the exception before close or unlink can overwrite it.
std::system_error sys_error(const std::string &what) { return std::system_error(errno, std::generic_category(), what); }

// ADDDEV gives ADDDEV_RESP, but SETINFOP loses its final P and gives SETINFO_RESP, so the suffix
// rule alone would be wrong for it.
std::string reply_keyword(const std::string &kw) {
    if (kw == "SETINFOP") return "SETINFO_RESP";
    return kw + "_RESP";
}

// The keywords that the default policy answers. Anything else is recorded only, unless a handler
// supplies an answer.
bool is_request(const std::string &kw) {
    return kw == "ADDDEV" || kw == "REMOVEDEV" || kw == "SETVAR" || kw == "GETVAR" || kw == "SETINFOP";
}

// Heap comparison: the standard heap functions keep the greatest element in front, so ordering by
// "later" puts the earliest one there. Equal due times fall back to the order number: of orders 3
// and 4 due together, 3 leaves first.
bool later(const auto &a, const auto &b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

// Fails with the errno of the send; retries a full queue until `deadline`
// unless `give_up` turns true first.
template <class GiveUp>
int send_with_retry(int fd, const std::string &to, const Bytes &bytes, Clock::time_point deadline, GiveUp give_up) {
    sockaddr_un addr;
    if (!make_addr(to, addr)) return ENAMETOOLONG;
    // The cast only satisfies iovec, which has no const form; sendmsg does not write to the
    // buffer.
    iovec iov{const_cast<std::uint8_t *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = kAddrLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    for (;;) {
        // MSG_DONTWAIT keeps a full peer queue from blocking here, where neither the deadline nor
        // a shutdown could be noticed. The first attempt comes before the deadline check, so even
        // a zero timeout tries once.
        if (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return e;
        // A datagram socket gives no readiness for the peer's queue: poll it.
        if (Clock::now() >= deadline || give_up()) return e;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

}  // namespace

std::string app_socket_path(std::string_view app) { return "/var/tmp/me_" + std::string(app) + ".ctl"; }

// The daemon side's own text form (tools/common/wire), so that the test
// daemon splits and escapes as upnpd-sim and upnpd-host do.
std::vector<std::string> split_raw(std::string_view text, char sep) { return mirqtools::wire::split_raw(text, sep); }

std::string unescape(std::string_view piece) { return mirqtools::wire::unescape(piece); }

std::vector<std::string> split_fields(std::string_view text, char sep) {
    return mirqtools::wire::split_plain(text, sep);
}

// The one-character view points at the parameter `ch`, which lives until the call returns.
std::string quote(std::string_view text, char ch) { return mirqtools::wire::quote(text, std::string_view(&ch, 1)); }

// "AB" becomes the four bytes 80 41 42 00. A NUL inside the text is copied as it is, which lets a
// test build a datagram whose text ends early for its reader.
Bytes frame(std::string_view text) {
    Bytes b;
    b.reserve(text.size() + 2);
    b.push_back(kMarker);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

bool Datagram::well_framed() const {
    // A cut datagram has a length above its stored size and fails here, whatever its last kept
    // byte is.
    if (bytes.size() < 2 || length != bytes.size()) return false;
    if (bytes.front() != kMarker || bytes.back() != 0) return false;
    // The search leaves out the final byte, so it reaches its end only if there is no earlier NUL.
    // For 80 41 00 42 00 it stops at index 2 instead of 4, and the result is false.
    return std::find(bytes.begin() + 1, bytes.end() - 1, 0) == bytes.end() - 1;
}

// Never rejects its input: malformed datagrams are recorded too, and well_framed() judges them
// separately. Splitting comes before unescaping, so an escaped colon stays inside its field:
// "ADDDEV:a\:b:7" gives raw fields "a\:b" and "7", and plain fields "a:b" and "7".
Datagram parse_datagram(Bytes bytes, std::size_t length, std::string sender) {
    Datagram d;
    d.bytes = std::move(bytes);
    d.length = length;
    d.sender = std::move(sender);
    if (d.bytes.size() >= 2) {
        const auto begin = d.bytes.begin() + 1;
        d.text.assign(begin, std::find(begin, d.bytes.end(), 0));
    }
    // Taking the front piece below relies on the split giving at least one piece, also for empty
    // text.
    auto raw = split_raw(d.text);
    d.keyword = unescape(raw.front());
    d.raw_fields.assign(raw.begin() + 1, raw.end());
    d.fields.reserve(d.raw_fields.size());
    for (const auto &r : d.raw_fields) d.fields.push_back(unescape(r));
    return d;
}

// --- lifecycle -------------------------------------------------------------

TestDaemon::TestDaemon(std::string path) : path_(std::move(path)) {
    sockaddr_un addr;
    if (!make_addr(path_, addr)) throw std::runtime_error("test daemon: path too long: " + path_);

    // A socket file whose owner is still reading belongs to someone else's run:
    // taking it over would make both runs fail in confusing ways.
    struct stat st;
    // lstat does not follow a symbolic link, so only a socket file at this very path is probed.
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) throw sys_error("test daemon: socket");
        // Connecting a datagram socket sends nothing to the peer. It is refused when the file
        // remains but no socket is bound to it any more, which tells a stale file from a live one.
        const bool live = connect(probe, reinterpret_cast<sockaddr *>(&addr), kAddrLen) == 0;
        close(probe);
        if (live) throw std::runtime_error("test daemon: " + path_ + " is in use by a running process");
    }
    // bind fails on a path that exists, so a leftover must go first. The result is ignored because
    // the file is usually absent.
    unlink(path_.c_str());

    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw sys_error("test daemon: socket");
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), kAddrLen) != 0) {
        auto err = sys_error("test daemon: bind " + path_);
        close(fd_);
        throw err;
    }
    // Non-blocking, so that neither a wake nor the read that clears it can stall its thread.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        // The destructor does not run when a constructor throws, so each failure from here on
        // undoes the earlier steps by hand.
        auto err = sys_error("test daemon: eventfd");
        close(fd_);
        unlink(path_.c_str());
        throw err;
    }
    try {
        receiver_ = std::thread([this] { receive_loop(); });
        sender_ = std::thread([this] { send_loop(); });
    } catch (...) {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        // The receiver may already be running when the second thread cannot be started. It has to
        // be woken from poll and joined, because destroying a joinable std::thread ends the
        // process.
        wake();
        if (receiver_.joinable()) receiver_.join();
        close(wake_fd_);
        close(fd_);
        unlink(path_.c_str());
        throw;
    }
}

// Each place where a thread can sleep gets its own signal: cv_ for a paused receiver, send_cv_ for
// the idle sender, the eventfd for poll, and stop_flag_ for a send that is retrying. Descriptors
// are closed only after both joins, so no thread can use a number that has been closed or reused.
TestDaemon::~TestDaemon() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        stop_flag_.store(true);
    }
    cv_.notify_all();
    send_cv_.notify_all();
    wake();
    receiver_.join();
    sender_.join();
    close(wake_fd_);
    close(fd_);
    unlink(path_.c_str());
}

// The eventfd stays readable until the receiver reads it, so a wake sent just before poll starts
// is not lost.
bool TestDaemon::wake() {
    const std::uint64_t one = 1;
    return write(wake_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

// --- receiving ---------------------------------------------------------------

void TestDaemon::receive_loop() {
    std::vector<std::uint8_t> buf(kMaxRecord);
    for (;;) {
        {
            std::unique_lock lk(mu_);
            if (stopping_) return;
            if (paused_) {
                // Answers pause_reading(), which returns only after seeing this flag. The wait
                // then releases mu_, so records can still be inspected and resume_reading() can
                // get in.
                pause_seen_ = true;
                cv_.notify_all();
                cv_.wait(lk, [this] { return !paused_ || stopping_; });
                pause_seen_ = false;
                continue;
            }
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;  // EINTR
        // Checked before the socket, so a pause or stop takes effect even while datagrams are
        // queued; they stay in the socket.
        if (p[1].revents & POLLIN) {
            std::uint64_t v;
            // One read resets the counter to zero, so several wakes cost a single extra pass.
            [[maybe_unused]] auto r = read(wake_fd_, &v, sizeof v);
            continue;  // look at the switches before reading on
        }
        if (!(p[0].revents & POLLIN)) continue;

        sockaddr_un from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_TRUNC: the result is the datagram's real length, so a cut one shows.
        const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) continue;
        const auto when = Clock::now();
        // A datagram of 70000 bytes gives n = 70000 but only 65536 kept bytes; both numbers go
        // into the record.
        const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(n), buf.size());
        Datagram d = parse_datagram(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(kept)),
                                    static_cast<std::size_t>(n), sender_of(from, msg.msg_namelen));
        d.when = when;
        {
            std::lock_guard lk(mu_);
            // Numbering and appending under one lock keeps records_ sorted by index, which the
            // binary search in wait_for_n() needs.
            d.index = next_index_++;
            records_.push_back(d);
        }
        cv_.notify_all();
        // Waiters are notified before this runs, so a test can see a request whose answer is not
        // yet built, held or sent.
        handle(d);
    }
}

void TestDaemon::handle(const Datagram &d) {
    Handler h;
    {
        std::lock_guard lk(mu_);
        // The copy lets the handler run without the lock, so it may call the daemon, and keeps it
        // alive if set_handler() replaces it meanwhile.
        h = handler_;
    }
    std::optional<Answer> a;
    if (h) {
        try {
            a = h(d);
        } catch (const std::exception &e) {
            // A throwing handler must not end the receiving thread. Its message is kept for
            // handler_errors(), and the datagram gets no answer, not even the default one.
            std::lock_guard lk(mu_);
            handler_errors_.push_back(e.what());
            return;
        } catch (...) {
            std::lock_guard lk(mu_);
            handler_errors_.push_back("unknown exception");
            return;
        }
    }
    if (!a) {
        a = default_answer(d);
        if (d.keyword == "SETVAR") {
            std::lock_guard lk(mu_);
            // Reached only when the default policy decides: a handler that returns its own answer
            // to a SETVAR leaves the stored values alone. Key and value are the unescaped fields
            // 3, 4 and 5, "" where absent.
            vars_[{d.field(3), d.field(4)}] = d.field(5);
        }
    }
    // Nothing to answer, or nowhere to send it (an unnamed sender).
    if (!a || !a->send || d.sender.empty() || d.sender.front() == '@') return;

    // Built before locking, because build_answer() takes mu_ itself for the device strings and
    // variables.
    Bytes bytes = build_answer(d, *a);
    std::lock_guard lk(mu_);
    if (a->hold) {
        held_.push_back(HeldAnswer{next_held_++, d.index, d.sender, std::move(bytes), a->delay, a->copies});
        cv_.notify_all();
    } else {
        // The 0 is a placeholder; schedule_locked() gives the real order number.
        schedule_locked(Outgoing{Clock::now() + a->delay, 0, d.sender, std::move(bytes), a->copies});
    }
}

std::optional<Answer> TestDaemon::default_answer(const Datagram &d) const {
    if (!is_request(d.keyword)) return std::nullopt;
    return Answer{};
}

// Raw bytes win over text, and text over the single fields. Otherwise "GETVAR:dev:7:svc:Status"
// with a stored value of "a:b" is answered by "GETVAR_RESP:dev:7:0:svc:Status:a\:b". Fields taken
// from the request go back in their received form, so they are not escaped twice; only stored
// plain values pass through quote().
Bytes TestDaemon::build_answer(const Datagram &d, const Answer &a) const {
    if (a.raw) return *a.raw;
    if (a.text) return frame(*a.text);
    std::string t = a.keyword.value_or(reply_keyword(d.keyword));
    t += ':' + a.field1.value_or(d.raw_field(1));
    t += ':' + a.field2.value_or(d.raw_field(2));
    t += ':' + a.code;
    std::vector<std::string> extra;
    if (a.extra) {
        extra = *a.extra;
    } else if (d.keyword == "ADDDEV") {
        std::lock_guard lk(mu_);
        // Empty strings still produce their separator, so six fields always follow the code: the
        // initial values give "ADDDEV_RESP:dev:1:0:0:::::".
        for (const auto &s : device_strings_) extra.push_back(quote(s));
    } else if (d.keyword == "GETVAR") {
        std::lock_guard lk(mu_);
        auto it = vars_.find({d.field(3), d.field(4)});
        extra = {d.raw_field(3), d.raw_field(4), quote(it != vars_.end() ? it->second : default_value_)};
    }
    for (const auto &e : extra) t += ':' + e;
    return frame(t);
}

// --- records -----------------------------------------------------------------

std::vector<Datagram> TestDaemon::received() const {
    std::lock_guard lk(mu_);
    return records_;
}

std::size_t TestDaemon::count() const {
    std::lock_guard lk(mu_);
    return records_.size();
}

std::size_t TestDaemon::count(std::string_view keyword) const {
    return count_if([keyword](const Datagram &d) { return d.keyword == keyword; });
}

// The predicate runs with mu_ held, so one that calls back into the daemon would deadlock.
std::size_t TestDaemon::count_if(const std::function<bool(const Datagram &)> &pred) const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), pred));
}

std::uint64_t TestDaemon::next_index() const {
    std::lock_guard lk(mu_);
    return next_index_;
}

// Leaves next_index_, held answers and the send queue as they are, so indexes stay unique and
// scheduled answers still go out.
void TestDaemon::clear() {
    std::lock_guard lk(mu_);
    records_.clear();
    sent_.clear();
}

std::optional<Datagram> TestDaemon::wait_for(const std::function<bool(const Datagram &)> &pred,
                                             milliseconds timeout) const {
    auto hits = wait_for_n(pred, 1, timeout);
    if (!hits) return std::nullopt;
    return std::move(hits->front());
}

// Records that arrived before the call count as well. Each pass looks only at those not yet
// examined, so the predicate sees no record twice and matches gather across passes.
std::optional<std::vector<Datagram>> TestDaemon::wait_for_n(const std::function<bool(const Datagram &)> &pred,
                                                            std::size_t count, milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    std::vector<Datagram> hits;
    if (count == 0) return hits;
    std::uint64_t scan_from = 0;  // by index, so a clear() meanwhile does no harm
    std::unique_lock lk(mu_);
    for (;;) {
        auto it = std::lower_bound(records_.begin(), records_.end(), scan_from,
                                   [](const Datagram &d, std::uint64_t i) { return d.index < i; });
        for (; it != records_.end(); ++it) {
            if (!pred(*it)) continue;
            hits.push_back(*it);
            if (hits.size() == count) return hits;
        }
        // After records 0 to 4 have been examined this is 5. If clear() then empties the list, the
        // next record still has index 5 and is found.
        scan_from = next_index_;
        cv_.wait_until(lk, deadline);
        // cv_ is also signalled for other events, so a wake without a new record just goes round
        // again. A record that arrived right at the deadline still gets one last look.
        if (next_index_ == scan_from && Clock::now() >= deadline) return std::nullopt;
    }
}

std::optional<std::vector<Datagram>> TestDaemon::wait_for_keyword(std::string_view keyword, std::size_t count,
                                                                  milliseconds timeout) const {
    return wait_for_n([keyword](const Datagram &d) { return d.keyword == keyword; }, count, timeout);
}

// --- answering ---------------------------------------------------------------

void TestDaemon::set_handler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
}

void TestDaemon::set_device_strings(std::array<std::string, 6> s) {
    std::lock_guard lk(mu_);
    device_strings_ = std::move(s);
}

void TestDaemon::set_var(std::string service, std::string variable, std::string value) {
    std::lock_guard lk(mu_);
    vars_[{std::move(service), std::move(variable)}] = std::move(value);
}

// Gives nullopt for a variable that was never stored; the default value appears only in GETVAR
// answers.
std::optional<std::string> TestDaemon::var(const std::string &service, const std::string &variable) const {
    std::lock_guard lk(mu_);
    auto it = vars_.find({service, variable});
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

void TestDaemon::set_default_var_value(std::string value) {
    std::lock_guard lk(mu_);
    default_value_ = std::move(value);
}

std::vector<HeldAnswer> TestDaemon::held() const {
    std::lock_guard lk(mu_);
    return held_;
}

// Returns everything held at that moment, which can be more than `count`.
std::optional<std::vector<HeldAnswer>> TestDaemon::wait_for_held(std::size_t count, milliseconds timeout) const {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return held_.size() >= count; })) return std::nullopt;
    return held_;
}

bool TestDaemon::release(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(held_.begin(), held_.end(), [id](const HeldAnswer &h) { return h.id == id; });
    if (it == held_.end()) return false;
    // The delay starts now, not when the request came. The entry is erased only afterwards, since
    // its address and bytes are still read here.
    schedule_locked(Outgoing{Clock::now() + it->delay, 0, it->to, std::move(it->bytes), it->copies});
    held_.erase(it);
    return true;
}

std::size_t TestDaemon::release_all() {
    std::lock_guard lk(mu_);
    const std::size_t n = held_.size();
    // Order numbers follow the order of holding, but due times come first: an answer with a longer
    // delay leaves after later ones with shorter delays.
    for (auto &h : held_) schedule_locked(Outgoing{Clock::now() + h.delay, 0, h.to, std::move(h.bytes), h.copies});
    held_.clear();
    return n;
}

std::size_t TestDaemon::drop_held() {
    std::lock_guard lk(mu_);
    const std::size_t n = held_.size();
    held_.clear();
    return n;
}

std::vector<SentDatagram> TestDaemon::sent() const {
    std::lock_guard lk(mu_);
    return sent_;
}

// Counts log entries since the last clear(). Failed sends are included, and an answer sent twice
// makes two entries.
std::optional<std::vector<SentDatagram>> TestDaemon::wait_for_sent(std::size_t count, milliseconds timeout) const {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return sent_.size() >= count; })) return std::nullopt;
    return sent_;
}

// --- sending -------------------------------------------------------------------

void TestDaemon::schedule_locked(Outgoing o) {
    o.order = next_order_++;
    queue_.push_back(std::move(o));
    std::push_heap(queue_.begin(), queue_.end(), [](const Outgoing &a, const Outgoing &b) { return later(a, b); });
    // The sender may be sleeping until a later due time; waking it makes it look at the new front.
    send_cv_.notify_all();
}

void TestDaemon::send_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (stopping_) return;
        if (queue_.empty()) {
            send_cv_.wait(lk);
            continue;
        }
        // A copy: the queue may grow (and move) while this thread waits.
        if (const Clock::time_point due = queue_.front().due; due > Clock::now()) {
            // Ends early when something is scheduled, and the loop then reads the front again.
            send_cv_.wait_until(lk, due);
            continue;
        }
        // pop_heap moves the earliest entry to the back, from where it can be moved out without
        // breaking the heap.
        std::pop_heap(queue_.begin(), queue_.end(), [](const Outgoing &a, const Outgoing &b) { return later(a, b); });
        Outgoing o = std::move(queue_.back());
        queue_.pop_back();
        // The lock must be dropped: send_now() and log_sent() take it themselves, and a full peer
        // queue can keep a send retrying until its timeout. Answers due meanwhile wait behind it.
        lk.unlock();
        for (int i = 0; i < o.copies; ++i) log_sent(o.to, o.bytes, send_now(fd_, o.to, o.bytes));
        lk.lock();
    }
}

// Call without mu_. The timeout is copied first, so a later set_send_timeout() affects only sends
// that start after it.
int TestDaemon::send_now(int fd, const std::string &to, const Bytes &bytes) {
    milliseconds timeout;
    {
        std::lock_guard lk(mu_);
        timeout = send_timeout_;
    }
    // Reads the atomic flag instead of stopping_, so the retry loop needs no lock and shutdown
    // does not wait for the full timeout.
    return send_with_retry(fd, to, bytes, Clock::now() + timeout, [this] { return stop_flag_.load(); });
}

void TestDaemon::log_sent(const std::string &to, const Bytes &bytes, int error) {
    {
        std::lock_guard lk(mu_);
        sent_.push_back(SentDatagram{Clock::now(), to, bytes, error});
    }
    cv_.notify_all();
}

int TestDaemon::send_to_path(const std::string &to, const Bytes &bytes) {
    const int e = send_now(fd_, to, bytes);
    log_sent(to, bytes, e);
    return e;
}

int TestDaemon::send(std::string_view app, std::string_view text) {
    return send_to_path(app_socket_path(app), frame(text));
}

int TestDaemon::send_raw(std::string_view app, const Bytes &bytes) { return send_to_path(app_socket_path(app), bytes); }

// The temporary socket exists for this one send and its file is removed afterwards. The result is
// only returned; nothing goes into the sent log unless `from` is the daemon's own path.
int TestDaemon::send_from(const std::string &from, std::string_view app, std::string_view text) {
    if (from == path_) return send(app, text);  // unlinking our own path would orphan the daemon
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    int e = 0;
    // Without a bind the socket stays unnamed, and the receiver sees no sender path.
    if (!from.empty()) {
        sockaddr_un addr;
        if (!make_addr(from, addr)) {
            close(s);
            return ENAMETOOLONG;
        }
        // Replaces whatever file is at `from`, since bind needs the path to be free.
        unlink(from.c_str());
        if (bind(s, reinterpret_cast<sockaddr *>(&addr), kAddrLen) != 0) e = errno;
    }
    if (e == 0) e = send_now(s, app_socket_path(app), frame(text));
    close(s);
    if (!from.empty()) unlink(from.c_str());
    return e;
}

int TestDaemon::send_from_other(std::string_view app, std::string_view text) {
    return send_from(kOtherPath, app, text);
}

void TestDaemon::set_send_timeout(milliseconds t) {
    std::lock_guard lk(mu_);
    send_timeout_ = t;
}

// The action name is field 7 and the arguments follow as name, value pairs. With id "dev", number
// "7", fields "a", "0", "uuid:p", "0", action "Get" and one argument A = "x:y", the text is
// "ACTION:dev:7:a:0:uuid\:p:0:Get:A:x\:y".
std::string TestDaemon::action_text(std::string_view id, std::string_view reqno, std::string_view action,
                                    const std::vector<std::pair<std::string, std::string>> &args,
                                    const std::array<std::string, 4> &fields3to6) {
    std::string t = "ACTION:" + std::string(id) + ':' + std::string(reqno);
    for (const auto &f : fields3to6) t += ':' + quote(f);
    t += ':' + quote(action);
    for (const auto &[name, value] : args) t += ':' + quote(name) + ':' + quote(value);
    return t;
}

// All of `info` becomes the single field 3, because its colons are escaped.
std::string TestDaemon::setinfop_text(std::string_view id, std::string_view reqno, std::string_view info) {
    return "SETINFOP:" + std::string(id) + ':' + std::string(reqno) + ':' + quote(info);
}

// Needs its own builder: SETAUTH, user and password are separate fields 3, 4 and 5, and
// setinfop_text() would escape the colons between them into one field.
std::string TestDaemon::setauth_text(std::string_view id, std::string_view reqno, std::string_view user,
                                     std::string_view password) {
    return "SETINFOP:" + std::string(id) + ':' + std::string(reqno) + ":SETAUTH:" + quote(user) + ':' + quote(password);
}

std::string TestDaemon::devdown_text(std::string_view id) { return "DEVDOWN:" + std::string(id); }

int TestDaemon::send_action(std::string_view app, std::string_view id, std::string_view reqno, std::string_view action,
                            const std::vector<std::pair<std::string, std::string>> &args) {
    return send(app, action_text(id, reqno, action, args));
}

int TestDaemon::send_setinfop(std::string_view app, std::string_view id, std::string_view reqno,
                              std::string_view info) {
    return send(app, setinfop_text(id, reqno, info));
}

int TestDaemon::send_setauth(std::string_view app, std::string_view id, std::string_view reqno, std::string_view user,
                             std::string_view password) {
    return send(app, setauth_text(id, reqno, user, password));
}

int TestDaemon::send_devdown(std::string_view app, std::string_view id) { return send(app, devdown_text(id)); }

// Separate from the record indexes and not reset by clear(), so a test can call it repeatedly
// without repeating a number until 32 bits wrap.
std::uint32_t TestDaemon::next_reqno() {
    std::lock_guard lk(mu_);
    return next_reqno_++;
}

// --- faults --------------------------------------------------------------------

void TestDaemon::pause_reading() {
    std::unique_lock lk(mu_);
    if (paused_) return;
    paused_ = true;
    // Waking with mu_ held is fine, as the write takes no lock; the wait below releases mu_ so the
    // receiver can answer.
    wake();
    // Back only once the receiver has stopped: from here on nothing is read.
    cv_.wait(lk, [this] { return pause_seen_ || stopping_; });
}

// Needs no eventfd wake, because a paused receiver sleeps on cv_ and not in poll. Datagrams queued
// in the socket during the pause are then read in turn.
void TestDaemon::resume_reading() {
    {
        std::lock_guard lk(mu_);
        paused_ = false;
    }
    cv_.notify_all();
}

bool TestDaemon::reading() const {
    std::lock_guard lk(mu_);
    return !paused_;
}

// Gathers over the daemon's whole life; clear() does not empty it.
std::vector<std::string> TestDaemon::handler_errors() const {
    std::lock_guard lk(mu_);
    return handler_errors_;
}

}  // namespace upnpapi_test
