// The URL operations of other threads: built from the server's ports, or
// handed to the web server thread through the mailbox and waited for.
#include "upnpapiurl.h"
#include "url_state.h"

#include "mirqcsock.h"
#include "upnpapi.h"

#include <cstdio>
#include <mutex>

namespace {

// One requester at a time. url_done_sem alone cannot do this: the thread's
// "served" signal on it may wake a requester still waiting to post instead
// of the one whose item was served, and results get mixed up.
std::mutex requester;

// Takes the mailbox for one item; false, with nothing held, when the web
// server no longer serves it.
bool open_mailbox() {
    csem_p(url_done_sem.load());
    csem_p(url_mailbox_sem.load());
    if (url.serving) return true;
    csem_v(url_mailbox_sem.load());
    csem_v(url_done_sem.load());
    return false;
}

// Posts the item filled in under the mailbox lock and waits until the
// thread has served it; the result is read before the next requester can
// reset it.
int post_and_wait() {
    url.url_result = 0;
    csem_v(url_mailbox_sem.load());
    csem_p(url_done_sem.load());
    csem_p(url_mailbox_sem.load());
    int result = url.url_result;
    csem_v(url_mailbox_sem.load());
    csem_v(url_done_sem.load());
    return result;
}

}  // namespace

uint16_t upnpapiurl_server_port(int secure) {
    return secure ? url.https_port.load() : url.http_port.load();
}

int upnpapiurl_create_full_url(const char *path, const char *address, int secure, char *buffer,
                               uint32_t buffer_size) {
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    if (!path || !address || !buffer || buffer_size == 0) return UPNPAPI_ERR_PARAM;
    uint16_t port = upnpapiurl_server_port(secure);
    if (port == 0) return UPNPAPI_ERR_FAILED;
    csock_inaddr record{};
    if (csock_str2inaddr(address, &record) < 0) return UPNPAPI_ERR_FAILED;
    const char *host = csock_inaddr2urlstr(&record, port);
    if (!host) return UPNPAPI_ERR_FAILED;
    std::snprintf(buffer, buffer_size, "%s://%s%s%s", secure ? "https" : "http", host, path[0] == '/' ? "" : "/",
                  path);
    return UPNPAPI_OK;
}

int upnpapiurl_set_data(const char *url_text, const void *data, uint32_t size, uint32_t flags) {
    if (!url_text) return UPNPAPI_ERR_PARAM;
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    std::lock_guard one_at_a_time(requester);
    if (!open_mailbox()) return UPNPAPI_ERR_FAILED;
    url.url_set_request = {url_text, data, size, flags & ~kFlagNotStored};
    return post_and_wait();
}

int upnpapiurl_get_data(const char *url_text, void *buffer, uint32_t size, uint32_t *length) {
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    if (!url_text) return UPNPAPI_ERR_PARAM;
    std::lock_guard one_at_a_time(requester);
    if (!open_mailbox()) return UPNPAPI_ERR_FAILED;
    url.url_get_request = {url_text, buffer, length, size};
    return post_and_wait();
}

int upnpapiurl_hand_over_auth(const char *user, const char *password) {
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    std::lock_guard one_at_a_time(requester);
    if (!open_mailbox()) return UPNPAPI_ERR_FAILED;
    url.auth_changed = 1;
    url_free_credentials();
    url_set_credentials(user, password);
    return post_and_wait();
}
