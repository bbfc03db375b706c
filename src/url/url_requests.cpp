// The URL operations of other threads: built from the server's ports, or
// handed to the web server thread through the mailbox and waited for.
#include "server_wake.h"
#include "url.h"
#include "url_handover.h"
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

// One item through the mailbox: `fill` writes it under the mailbox lock,
// then the caller waits until the thread has served it. The result is read
// before the next requester can reset it. Refused, with nothing posted,
// when the web server no longer serves its mailbox.
template <typename Fill>
int hand_over(Fill fill) {
    std::lock_guard one_at_a_time(requester);
    ServerTurn turn;
    {
        MailboxLock mailbox;
        if (!url.serving) return UPNPAPI_ERR_FAILED;
        fill();
        url.url_result = 0;
    }
    server_wake();
    turn.await_served();
    MailboxLock mailbox;
    return url.url_result;
}

}  // namespace

uint16_t upnpapiurl_server_port(int secure) { return secure ? url.https_port.load() : url.http_port.load(); }

int upnpapiurl_create_full_url(const char *path, const char *address, int secure, char *buffer, uint32_t buffer_size) {
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    if (!path || !address || !buffer || buffer_size == 0) return UPNPAPI_ERR_PARAM;
    uint16_t port = upnpapiurl_server_port(secure);
    if (port == 0) return UPNPAPI_ERR_FAILED;
    csock_inaddr record{};
    if (csock_str2inaddr(address, &record) < 0) return UPNPAPI_ERR_FAILED;
    const char *host = csock_inaddr2urlstr(&record, port);
    if (!host) return UPNPAPI_ERR_FAILED;
    // A cut URL would point elsewhere: it is reported, though the buffer
    // still holds a terminated text.
    int n = std::snprintf(buffer, buffer_size, "%s://%s%s%s", secure ? "https" : "http", host,
                          path[0] == '/' ? "" : "/", path);
    return n >= 0 && static_cast<uint32_t>(n) < buffer_size ? UPNPAPI_OK : UPNPAPI_ERR_TOO_LONG;
}

int upnpapiurl_set_data(const char *url_text, const void *data, uint32_t size, uint32_t flags) {
    if (!url_text) return UPNPAPI_ERR_PARAM;
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    return hand_over([&] { url.url_set_request = {url_text, data, size, flags & ~kFlagNotStored}; });
}

int upnpapiurl_get_data(const char *url_text, void *buffer, uint32_t size, uint32_t *length) {
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    if (!url_text) return UPNPAPI_ERR_PARAM;
    return hand_over([&] { url.url_get_request = {url_text, buffer, length, size}; });
}

int upnpapiurl_hand_over_auth(const char *user, const char *password) {
    if (!url.url_running.load()) return UPNPAPI_ERR_FAILED;
    return hand_over([&] {
        url.auth_changed = 1;
        url_free_credentials();
        url_set_credentials(user, password);
    });
}
