/*
 * Downloads a device description and then all SCPDs it names, and reports once through `done`.
 * get() starts a Request, on_sent() checks the answer's head, on_block() gathers the body and
 * got() takes it: the description leads to one get() per service, and the last SCPD to arrive ends
 * the fetch. Success, failure and timeout all go through finish(), which calls stop() to end the
 * timer and cancel what is still under way. Each Request shares ownership of the State, so
 * callbacks that arrive after the DescriptionFetch is gone still find it.
 */
#include "description_fetch.h"

#include "upnp_xml.h"

#include <libsoup/soup.h>

namespace upnpd_host {

namespace {

constexpr gsize kReadBlock = 16 * 1024;

// Whether the daemon may fetch from `url`: plain HTTP to the address the
// application's web server was told to listen on.
bool fetchable(const std::string &url) {
    GUri *uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    // The host is compared as text, so another name for the same machine is refused; the port is
    // left open. An https SCPDURL gets through rewrite_description() but is stopped here.
    bool ok = uri && g_strcmp0(g_uri_get_scheme(uri), "http") == 0 &&
              g_strcmp0(g_uri_get_host(uri), kApplicationHost) == 0 && !g_uri_get_userinfo(uri);
    if (uri) g_uri_unref(uri);
    return ok;
}

}  // namespace

struct DescriptionFetch::State : std::enable_shared_from_this<DescriptionFetch::State> {
    // Borrowed: no reference is taken, so the caller must keep the session alive while the fetch
    // runs.
    SoupSession *session = nullptr;
    GCancellable *cancellable = g_cancellable_new();
    guint timer = 0;
    std::string url;
    Done done;
    bool finished = false;
    FetchedDevice device;
    // One slot per service, since the SCPDs can arrive in any order.
    std::vector<std::optional<Scpd>> scpds;
    std::size_t left = 0;

    ~State() { g_object_unref(cancellable); }

    // One GET; `index` is the service, or -1 for the description itself.
    void get(const std::string &target, int index);
    void got(int index, const std::string &body);
    void described(const std::string &body);
    void finish(const std::string &error);
    void stop();
};

namespace {

// One document on its way in: read block by block, so that a server that
// sends without end costs no more than the bound.
struct Request {
    std::shared_ptr<DescriptionFetch::State> state;
    int index;
    std::string url;
    SoupMessage *msg;
    GInputStream *stream = nullptr;
    std::string body;

    // Owns the message and the stream. A Request is deleted by the callback that ends it, never
    // while an operation on it is pending.
    ~Request() {
        if (stream) g_object_unref(stream);
        g_object_unref(msg);
    }
    // False when the fetch is over (finished elsewhere, or failed here).
    bool check(GError *err, const char *what) {
        // Takes over `err` and frees it. A cancelled or finished fetch ends silently here, because
        // its outcome is already settled; after a false the caller only has to clean up.
        bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        bool failed = err || what;
        std::string message = err ? err->message : what ? what : "";
        g_clear_error(&err);
        if (state->finished || cancelled) return false;
        if (failed) {
            state->finish(url + ": " + message);
            return false;
        }
        return true;
    }
    void fail(const std::string &problem) { state->finish(url + ": " + problem); }
};

void on_block(GObject *source, GAsyncResult *result, gpointer data);

void read_next(Request *r) {
    g_input_stream_read_bytes_async(r->stream, kReadBlock, G_PRIORITY_DEFAULT, r->state->cancellable, on_block, r);
}

// Appends one block and asks for the next. An empty block marks the end of the stream, and only
// then is the body handed on.
void on_block(GObject *source, GAsyncResult *result, gpointer data) {
    auto *r = static_cast<Request *>(data);
    GError *err = nullptr;
    GBytes *bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &err);
    bool going = r->check(err, bytes ? nullptr : "read failed");
    gsize n = 0;
    const char *p = bytes ? static_cast<const char *>(g_bytes_get_data(bytes, &n)) : nullptr;
    if (going && n > 0) r->body.append(p, n);
    if (bytes) g_bytes_unref(bytes);
    // Tested after each block, so the body exceeds the bound by at most one block of 16 KiB before
    // the fetch fails.
    if (going && r->body.size() > kMaxXmlDocument) {
        r->fail("longer than " + std::to_string(kMaxXmlDocument) + " bytes");
        going = false;
    }
    if (going && n > 0) {
        read_next(r);
        return;
    }
    if (going) r->state->got(r->index, r->body);
    // Deleted only now, because got() reads the body by reference.
    delete r;
}

void on_sent(GObject *source, GAsyncResult *result, gpointer data) {
    auto *r = static_cast<Request *>(data);
    GError *err = nullptr;
    r->stream = soup_session_send_finish(SOUP_SESSION(source), result, &err);
    if (!r->check(err, r->stream ? nullptr : "fetch failed")) {
        delete r;
        return;
    }
    SoupMessageHeaders *headers = soup_message_get_response_headers(r->msg);
    if (soup_message_get_status(r->msg) != SOUP_STATUS_OK) {
        // With redirects off, a 3xx answer ends here as well.
        r->fail("HTTP status " + std::to_string(soup_message_get_status(r->msg)));
    } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
               soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxXmlDocument)) {
        r->fail("longer than " + std::to_string(kMaxXmlDocument) + " bytes");
    } else {
        read_next(r);
        return;
    }
    delete r;
}

gboolean on_timeout(gpointer data) {
    // Keeps the State alive during finish(), whose callback may drop the DescriptionFetch.
    auto state = static_cast<DescriptionFetch::State *>(data)->shared_from_this();
    // Cleared first so that stop() does not remove the source that is being dispatched; the return
    // value removes it.
    state->timer = 0;
    state->finish("no answer from the application's web server in time");
    return G_SOURCE_REMOVE;
}

}  // namespace

// Every URL is checked here, also those taken from the description. A refused one calls finish()
// before get() returns, so callers must expect the fetch to be over afterwards.
void DescriptionFetch::State::get(const std::string &target, int index) {
    SoupMessage *msg = fetchable(target) ? soup_message_new("GET", target.c_str()) : nullptr;
    if (!msg) {
        finish("not a URL of the application's web server (http://" + std::string(kApplicationHost) +
               ":PORT/...): " + target);
        return;
    }
    // A redirect would lead away from the application's own server.
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
    auto *r = new Request{shared_from_this(), index, target, msg, nullptr, {}};
    soup_session_send_async(session, msg, G_PRIORITY_DEFAULT, cancellable, on_sent, r);
}

void DescriptionFetch::State::got(int index, const std::string &body) {
    if (index < 0) {
        described(body);
        return;
    }
    std::string error;
    auto i = static_cast<std::size_t>(index);
    scpds[i] = parse_scpd(body, error);
    if (!scpds[i]) {
        finish(device.description.services[i].scpd_url + ": " + error);
        return;
    }
    if (--left == 0) {
        // Moved over in index order, so that scpds[i] belongs to services[i] whatever order they
        // arrived in.
        for (auto &s : scpds) device.scpds.push_back(std::move(*s));
        finish("");
    }
}

void DescriptionFetch::State::described(const std::string &body) {
    std::string error;
    auto description = rewrite_description(body, url, error);
    if (!description) {
        finish(url + ": " + error);
        return;
    }
    device.description = std::move(*description);
    std::size_t n = device.description.services.size();
    scpds.resize(n);
    // Set before the first get(), as the count must cover all services. With none, no SCPD would
    // ever bring it to zero, hence the separate end below.
    left = n;
    if (n == 0) {
        finish("");
        return;
    }
    for (std::size_t i = 0; i < n && !finished; ++i) get(device.description.services[i].scpd_url, static_cast<int>(i));
}

// Can be called repeatedly. Cancelled operations still call back later, and check() then sees that
// the fetch is over.
void DescriptionFetch::State::stop() {
    finished = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    g_cancellable_cancel(cancellable);
}

void DescriptionFetch::State::finish(const std::string &error) {
    if (finished) return;
    stop();
    // Moved out before the call, because the callback may destroy the DescriptionFetch, whose
    // cancel() clears `done` and would otherwise destroy the function while it runs.
    Done d = std::move(done);
    done = nullptr;
    if (error.empty())
        d(std::move(device), error);
    else
        d(std::nullopt, error);
}

std::shared_ptr<DescriptionFetch> DescriptionFetch::start(SoupSession *session, const std::string &url,
                                                          unsigned timeout_ms, Done done) {
    // A null return means that `done` is not called.
    if (!fetchable(url)) return nullptr;
    auto state = std::make_shared<State>();
    state->session = session;
    state->url = url;
    state->done = std::move(done);
    // Started before the first request and not renewed, so one deadline covers the description and
    // all SCPDs. The raw pointer holds because the destructor of DescriptionFetch removes the
    // timer.
    state->timer = g_timeout_add(timeout_ms, on_timeout, state.get());
    std::shared_ptr<DescriptionFetch> fetch(new DescriptionFetch(state));
    state->get(url, -1);
    return fetch;
}

DescriptionFetch::~DescriptionFetch() { cancel(); }

// Drops `done` without calling it. After the fetch has ended this changes nothing.
void DescriptionFetch::cancel() {
    state_->done = nullptr;
    state_->stop();
}

}  // namespace upnpd_host
