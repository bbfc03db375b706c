// URL support: the embedded web server on a thread of its own, and
// the URL operations that other threads hand to it through a mailbox.
#pragma once

#include <cstdint>

// Bit 4 of the URL flags, cleared before any flags are kept or handed on.
constexpr uint32_t kFlagNotStored = 16;

// With the registry locked, when the last device is gone (the registry's
// on_emptied): asks a running web server to stop, without waiting.
void upnpapiurl_stop_if_running();
// Shutdown: asks a running web server to stop and waits up to 40 x 50 ms.
void upnpapiurl_stop_and_wait();

// Starts the web server thread for the application of that name (its
// semaphores are named after it) and waits for its start-up. A library code:
// UPNPAPI_OK (also when the server then did not come up and ended URL
// support by itself), _FAILED (running, or no thread), _NOT_FOUND (no
// device), _RESOURCE (no semaphore).
int upnpapiurl_start(const char *app_name, const char *user, const char *password, uint32_t flags);
// The web server thread. Always 0.
int upnpapiurl_server_main(void *arg);
// The web server's stop callback, on its thread. Always 1 (not read).
int upnpapiurl_on_server_stop();
// The HTTPS port when `secure`, else the HTTP port; 0 when there is none.
uint16_t upnpapiurl_server_port(int secure);

// The full URL of a path on this server for an address. A library code.
int upnpapiurl_create_full_url(const char *path, const char *address, int secure, char *buffer, uint32_t buffer_size);

// Mailbox items, served one at a time on the web server thread. Library
// codes: UPNPAPI_ERR_FAILED when URL support does not run or stops before
// the item is served, _PARAM without a URL text, _RESOURCE when the web
// server refused the item.
int upnpapiurl_hand_over_auth(const char *user, const char *password);
int upnpapiurl_set_data(const char *url_text, const void *data, uint32_t size, uint32_t flags);
int upnpapiurl_get_data(const char *url_text, void *buffer, uint32_t size, uint32_t *length);
