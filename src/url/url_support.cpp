// The web server thread: configures the platform web server from the
// daemon's strings for the newest device, then alternates one pass of the
// socket loop, which a mailbox item or a stop ends early, with serving the
// mailbox.
#include "server_wake.h"
#include "url.h"
#include "url_handover.h"
#include "url_state.h"

#include "mirqcsock.h"
#include "registry/registry.h"
#include "thread/channel_thread.h"
#include "upnpapi.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr const char *kModule = "url_support.cpp";
constexpr const char *kDefaultUser = "trel";
constexpr size_t kLockBytes = 16;
// A start waits up to 2 s, in steps of 5 ms, for a server that is ending.
constexpr int kEndingPolls = 400;
constexpr useconds_t kEndingPollUs = 5000;

// One start at a time: the test of url_running and the marking that
// follows must be one step, or two callers start two server threads.
std::mutex start_mutex;

bool present(const char *text) { return text && *text; }

csem_t semaphore(std::atomic<csem_t> &slot, const char *purpose, const char *app) {
    if (slot.load() == 0) {
        char name[99];
        std::snprintf(name, sizeof name, "UPNPAPI_%s_%s", purpose, app ? app : "");
        slot.store(csem_alloc(1, 1, name));
    }
    return slot.load();
}

void free_text(char *&text) {
    if (text) slab_cbcontext_free(text, kModule, __LINE__);
    text = nullptr;
}

// A password that no one knows, new for every server: it locks the
// protected URLs while the application and the daemon have set none.
bool make_lock_password(char (&password)[2 * kLockBytes + 1]) {
    unsigned char bytes[kLockBytes];
    for (size_t got = 0; got < sizeof bytes;) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(password + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

// Credentials are a user and a password; with either missing, what they
// protect answers 401 to everyone rather than standing open.
bool apply_auth() {
    const int scope = (url.url_flags & UPNPAPI_URL_AUTH_ALL) ? WEBSRV_AUTH_ALL : WEBSRV_AUTH_FLAGGED;
    const int digest = (url.url_flags & UPNPAPI_URL_AUTH_DIGEST) ? 1 : 0;
    if (present(url.auth_user) && present(url.auth_password))
        return websrv_set_auth_param(url.url_server, scope, url.auth_user, url.auth_password, digest) == 0;
    char lock_password[2 * kLockBytes + 1];
    return make_lock_password(lock_password) &&
           websrv_set_auth_param(url.url_server, scope, kDefaultUser, lock_password, digest) == 0;
}

websrv_config *new_config(char *listen) {
    auto *config = static_cast<websrv_config *>(slab_dcalloc(1, sizeof(websrv_config), kModule, __LINE__));
    if (!config) return nullptr;
    config->instance_name = slab_dstrdup("0", kModule, __LINE__);
    config->session_timeout_s = 900;
    config->connection_timeout_s = 30;
    config->connection_limit = 300;
    stringlist_append_string(&config->nocache_names, "*Update*");
    config->listen = listen ? slab_dstrdup(listen, kModule, __LINE__) : nullptr;
    config->cgi_dir = slab_dstrdup("cgi-bin", kModule, __LINE__);
    for (const char *index : {"index.var", "index.htm", "index.html"})
        stringlist_append_string(&config->index_names, index);
    config->http_enabled = 1;
    config->http_minor_version = 2;
    config->tls_mode = slab_dstrdup("0", kModule, __LINE__);
    config->listen_missing = config->listen ? 0 : 1;
    config->single_thread = 1;
    return config;
}

// The mailbox item, if there is one, served under url_mailbox_sem. One look
// per pass is enough: a requester holds url_done_sem until its item is
// served, so at most one item (and one library call) is ever pending.
void serve_mailbox() {
    MailboxLock mailbox;
    if (url.url_set_request.url) {
        const UrlSetRequest &r = url.url_set_request;
        if (set_websrv_url(url.url_server, r.url, r.data, r.size, r.flags) != 0) url.url_result = UPNPAPI_ERR_RESOURCE;
        url.url_set_request = {};
        signal_served(mailbox);
    }
    if (url.url_get_request.url) {
        const UrlGetRequest &r = url.url_get_request;
        if (get_websrv_urlcontent(url.url_server, r.url, r.buffer, r.length, r.size) != 0)
            url.url_result = UPNPAPI_ERR_RESOURCE;
        url.url_get_request = {};
        signal_served(mailbox);
    }
    if (url.auth_changed) {
        if (!apply_auth()) url.url_result = UPNPAPI_ERR_RESOURCE;
        url.auth_changed = 0;
        signal_served(mailbox);
    }
}

// Leaving the loop: whatever reaches the mailbox from now on is refused,
// and an item that came too late for the last pass is answered as failed.
void close_mailbox() {
    MailboxLock mailbox;
    url.serving = false;
    if (url.url_set_request.url || url.url_get_request.url || url.auth_changed) {
        url.url_set_request = {};
        url.url_get_request = {};
        url.auth_changed = 0;
        url.url_result = UPNPAPI_ERR_FAILED;
        signal_served(mailbox);
    }
}

// Clears the state for the next start; url_running goes last, so that a new
// start cannot begin while this one is still being cleared.
void clean_up(char *listen) {
    {
        MailboxLock mailbox;
        url_free_credentials();
        url.url_set_request = {};
        url.url_get_request = {};
        url.url_result = 0;
        url.auth_changed = 0;
        url.serving = false;
    }
    url.url_server_config = nullptr;
    url.url_server = nullptr;
    url.url_server_stopped = 0;
    url.url_flags = 0;
    free_text(listen);
    server_wake_close();
    url.url_state.store(0);
    url.url_running.store(0);
}

// Configures and starts the server and opens its mailbox; false when the
// server does not come up.
bool come_up(char *listen) {
    if (!listen || !server_wake_open() || !(url.url_server_config = new_config(listen))) return false;
    url.url_server = websrv_init(url.url_server_config, 0, upnpapiurl_on_server_stop);
    if (!url.url_server) return false;  // the stop callback has freed the record
    url.http_port.store(url.url_server->http_port);
    url.https_port.store(url.url_server->https_port);
    if (!apply_auth()) return false;
    url.came_up.store(true);
    MailboxLock mailbox;
    url.serving = true;
    return true;
}

}  // namespace

UrlState url;
std::atomic<csem_t> url_mailbox_sem{0};
std::atomic<csem_t> url_done_sem{0};

void url_free_credentials() {
    free_text(url.auth_user);
    free_text(url.auth_password);
}

void url_set_credentials(const char *user, const char *password) {
    if (present(user)) {
        url.auth_user = slab_dstrdup(user, kModule, __LINE__);
        if (present(password)) url.auth_password = slab_dstrdup(password, kModule, __LINE__);
    } else if (present(password)) {
        url.auth_user = slab_dstrdup(kDefaultUser, kModule, __LINE__);
        url.auth_password = slab_dstrdup(password, kModule, __LINE__);
    }
}

void upnpapiurl_stop_if_running() {
    if (!url.url_running.load()) return;
    url.url_state.store(kUrlStop);
    server_wake();
}

void upnpapiurl_stop_and_wait() {
    if (!url.url_running.load()) return;
    url.url_state.store(kUrlStop);
    server_wake();
    channel_thread_await_end(url.url_running);
}

int upnpapiurl_start(const char *app_name, const char *user, const char *password, uint32_t flags) {
    std::lock_guard start_lock(start_mutex);
    // A server that was asked to stop is ending, not running: wait for it
    // as the shutdown does, rather than refuse the new start.
    for (int i = 0; i < kEndingPolls && url.url_running.load() && url.url_state.load() == kUrlStop; ++i)
        usleep(kEndingPollUs);
    if (url.url_running.load()) return UPNPAPI_ERR_FAILED;
    if (!registry_first_device()) return UPNPAPI_ERR_NOT_FOUND;
    if (!semaphore(url_mailbox_sem, "WEBSRVDATA1", app_name) || !semaphore(url_done_sem, "WEBSRVDATA2", app_name))
        return UPNPAPI_ERR_RESOURCE;

    // The thread is not running yet, so nothing else touches the state.
    url_set_credentials(user, password);
    url.url_flags = flags;
    url.came_up.store(false);
    ServerTurn turn;
    url.url_state.store(kUrlRun);
    url.url_running.store(1);

    cthread *thread = cthread_create(upnpapiurl_server_main, nullptr);
    if (!thread || cthread_start(thread) != 0) {
        cthread_free(thread);
        url_free_credentials();
        url.url_flags = 0;
        url.url_state.store(kUrlStop);
        url.url_running.store(0);
        return UPNPAPI_ERR_FAILED;
    }
    cthread_free(thread);
    // The thread signals its start-up in every case, also when it fails.
    turn.await_start_up();
    return url.came_up.load() ? UPNPAPI_OK : UPNPAPI_ERR_RESOURCE;
}

int upnpapiurl_server_main(void *) {
    char *listen = nullptr;
    char *user = nullptr, *password = nullptr;
    const bool use_daemon_credentials = url.auth_user == nullptr;
    // No device listed any more: nothing is copied and the server does not
    // come up.
    registry_get_device_strings(&listen, use_daemon_credentials ? &user : nullptr,
                                use_daemon_credentials ? &password : nullptr, nullptr, nullptr, nullptr);
    if (use_daemon_credentials) {
        url.auth_user = user;
        url.auth_password = password;
    }
    {
        // A server that does not come up ends URL support before the start
        // is woken, so that the start's caller finds it ended and may try
        // again.
        StartUpSignal start_up;
        if (!come_up(listen)) {
            clean_up(listen);
            return 0;
        }
    }

    // No limit of the thread's own: a pass lasts until a socket, the
    // wake-up (a mailbox item, a stop) or a deadline of the web server's.
    const csock_timeout idle{INT32_MAX, 0};
    csock_set_select_timeout(&idle);
    while (url.url_state.load() != kUrlStop) {
        csock_select();
        serve_mailbox();
    }
    close_mailbox();
    websrv_stop(url.url_server);
    while (!url.url_server_stopped) csock_select();
    cfile_exit();
    clean_up(listen);
    return 0;
}

int upnpapiurl_on_server_stop() {
    if (websrv_config *config = url.url_server_config) {
        for (char **text :
             {&config->instance_name, &config->document_root, &config->listen, &config->cgi_dir, &config->tls_mode,
              &config->tls_cert_file, &config->tls_key_file, &config->auth_realm, &config->auth_opaque})
            free_text(*text);
        stringlist_free(&config->nocache_names);
        stringlist_free(&config->index_names);
        slab_cbcontext_free(config, kModule, __LINE__);
        url.url_server_config = nullptr;
    }
    url.http_port.store(0);
    url.https_port.store(0);
    url.url_server = nullptr;
    url.url_server_stopped = 1;
    return 1;
}
