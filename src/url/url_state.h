// The state that URL support shares between its threads.
#pragma once

#include "mirqutil.h"
#include "mirqwebsrv.h"

#include <atomic>
#include <cstdint>

constexpr int kUrlRun = 1;
constexpr int kUrlStop = 2;

struct UrlSetRequest {
    const char *url;
    const void *data;
    uint32_t size;
    uint32_t flags;
};

struct UrlGetRequest {
    const char *url;
    void *buffer;
    uint32_t *length;
    uint32_t size;
};

struct UrlState {
    std::atomic<int> url_running{0};
    // Set by the server thread once its server has come up, before it
    // signals its start-up; cleared by each start.
    std::atomic<bool> came_up{false};
    std::atomic<int> url_state{0};
    websrv_config *url_server_config = nullptr;  // web server thread only
    websrv *url_server = nullptr;                // web server thread only
    int url_server_stopped = 0;                  // web server thread only
    // The ports are copied out of the server handle on its own thread, so
    // that other threads never read a handle that may be released.
    std::atomic<uint16_t> http_port{0};
    std::atomic<uint16_t> https_port{0};

    // Guarded by url_mailbox_sem.
    UrlSetRequest url_set_request{};
    UrlGetRequest url_get_request{};
    int url_result = 0;
    char *auth_user = nullptr;
    char *auth_password = nullptr;
    int auth_changed = 0;
    // Set while the thread serves its mailbox; an item that finds it clear
    // would never be served and is refused instead.
    bool serving = false;

    uint32_t url_flags = 0;
};

extern UrlState url;
extern std::atomic<csem_t> url_mailbox_sem;
extern std::atomic<csem_t> url_done_sem;

// The credentials by the start's rules: a password alone goes with the
// default user name, nothing given leaves both null.
void url_set_credentials(const char *user, const char *password);
void url_free_credentials();
