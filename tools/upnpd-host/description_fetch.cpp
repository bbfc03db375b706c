#include "description_fetch.h"

#include <libsoup/soup.h>

namespace upnpd_host {

namespace {

constexpr gsize kMaxDocument = 1024 * 1024;

}  // namespace

struct DescriptionFetch::State : std::enable_shared_from_this<DescriptionFetch::State> {
    SoupSession *session = nullptr;
    GCancellable *cancellable = g_cancellable_new();
    guint timer = 0;
    std::string url;
    unsigned prefix = 0;
    Done done;
    bool finished = false;
    FetchedDevice device;
    std::vector<std::optional<Scpd>> scpds;
    std::size_t left = 0;

    ~State() { g_object_unref(cancellable); }

    // One GET; `index` is the service, or -1 for the description itself.
    void get(SoupMessage *msg, int index);
    void got(int index, SoupMessage *msg, GAsyncResult *result);
    void described(const std::string &body);
    void finish(const std::string &error);
    void stop();
};

namespace {

struct Request {
    std::shared_ptr<DescriptionFetch::State> state;
    int index;
    SoupMessage *msg;
};

void on_read(GObject *source, GAsyncResult *result, gpointer data) {
    (void)source;
    auto *r = static_cast<Request *>(data);
    r->state->got(r->index, r->msg, result);
    g_object_unref(r->msg);
    delete r;
}

gboolean on_timeout(gpointer data) {
    auto state = static_cast<DescriptionFetch::State *>(data)->shared_from_this();
    state->timer = 0;
    state->finish("no answer from the application's web server in time");
    return G_SOURCE_REMOVE;
}

}  // namespace

void DescriptionFetch::State::get(SoupMessage *msg, int index) {
    auto *r = new Request{shared_from_this(), index, msg};
    soup_session_send_and_read_async(session, msg, G_PRIORITY_DEFAULT, cancellable, on_read, r);
}

void DescriptionFetch::State::got(int index, SoupMessage *msg, GAsyncResult *result) {
    GError *err = nullptr;
    GBytes *bytes = soup_session_send_and_read_finish(session, result, &err);
    if (finished) {
        g_clear_error(&err);
        if (bytes) g_bytes_unref(bytes);
        return;
    }
    const std::string what = index < 0 ? url : device.description.services[static_cast<std::size_t>(index)].scpd_url;
    std::string body;
    std::string problem;
    if (!bytes) {
        problem = what + ": " + (err ? err->message : "fetch failed");
    } else if (soup_message_get_status(msg) != SOUP_STATUS_OK) {
        problem = what + ": HTTP status " + std::to_string(soup_message_get_status(msg));
    } else if (g_bytes_get_size(bytes) > kMaxDocument) {
        problem = what + ": longer than " + std::to_string(kMaxDocument) + " bytes";
    } else {
        gsize n = 0;
        const char *p = static_cast<const char *>(g_bytes_get_data(bytes, &n));
        body.assign(p ? p : "", n);
    }
    g_clear_error(&err);
    if (bytes) g_bytes_unref(bytes);
    if (!problem.empty()) {
        finish(problem);
        return;
    }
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
    device.scpd_texts[i] = std::move(body);
    if (--left == 0) {
        for (auto &s : scpds) device.scpds.push_back(std::move(*s));
        finish("");
    }
}

void DescriptionFetch::State::described(const std::string &body) {
    std::string error;
    auto description = rewrite_description(body, url, prefix, error);
    if (!description) {
        finish(url + ": " + error);
        return;
    }
    device.description = std::move(*description);
    std::size_t n = device.description.services.size();
    device.scpd_texts.resize(n);
    scpds.resize(n);
    left = n;
    if (n == 0) {
        finish("");
        return;
    }
    for (std::size_t i = 0; i < n && !finished; ++i) {
        const std::string &target = device.description.services[i].scpd_url;
        SoupMessage *msg = soup_message_new("GET", target.c_str());
        if (!msg) {
            finish("not a usable URL: " + target);
            return;
        }
        get(msg, static_cast<int>(i));
    }
}

void DescriptionFetch::State::stop() {
    finished = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    g_cancellable_cancel(cancellable);
}

void DescriptionFetch::State::finish(const std::string &error) {
    if (finished) return;
    stop();
    Done d = std::move(done);
    done = nullptr;
    if (error.empty())
        d(std::move(device), error);
    else
        d(std::nullopt, error);
}

std::shared_ptr<DescriptionFetch> DescriptionFetch::start(SoupSession *session, const std::string &url, unsigned prefix,
                                                          unsigned timeout_ms, Done done) {
    SoupMessage *msg = soup_message_new("GET", url.c_str());
    if (!msg) return nullptr;
    auto state = std::make_shared<State>();
    state->session = session;
    state->url = url;
    state->prefix = prefix;
    state->done = std::move(done);
    state->timer = g_timeout_add(timeout_ms, on_timeout, state.get());
    std::shared_ptr<DescriptionFetch> fetch(new DescriptionFetch(state));
    state->get(msg, -1);
    return fetch;
}

DescriptionFetch::~DescriptionFetch() { cancel(); }

void DescriptionFetch::cancel() {
    state_->done = nullptr;
    state_->stop();
}

}  // namespace upnpd_host
