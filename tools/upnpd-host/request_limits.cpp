/*
 * Bounds the time and size of requests to the HTTP server. A header deadline starts with the
 * request, gives way to a body deadline once the headers are in, and ends with the body. Size is
 * checked against Content-Length by body_size_verdict() and against the bytes received as chunks
 * arrive. State is kept as data on the message itself.
 */
#include "request_limits.h"

#include <libsoup/soup.h>

namespace upnpd_host {

namespace {

// Holds the id of the running timer; kRefused marks a message whose refusal was already written.
constexpr const char *kDeadline = "upnpd-host-deadline";
constexpr const char *kRefused = "upnpd-host-refused";
constexpr char kTooLarge[] = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Ends the connection under libsoup: its next read fails and it closes.
void cut(SoupServerMessage *msg) {
    if (GSocket *socket = soup_server_message_get_socket(msg)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

gboolean on_deadline(gpointer data) {
    auto *msg = static_cast<SoupServerMessage *>(data);
    // Taken off without running its destroy function, which would remove the source that is
    // running now; the return value ends it.
    g_object_steal_data(G_OBJECT(msg), kDeadline);
    cut(msg);
    return G_SOURCE_REMOVE;
}

// A new deadline replaces the one before (0: none).
void set_deadline(SoupServerMessage *msg, unsigned ms) {
    // Clearing the data runs its destroy function and so cancels the old timer. The same happens
    // when the message is freed, so a timer does not outlive it.
    g_object_set_data(G_OBJECT(msg), kDeadline, nullptr);
    if (ms)
        g_object_set_data_full(G_OBJECT(msg), kDeadline, GUINT_TO_POINTER(g_timeout_add(ms, on_deadline, msg)),
                               [](gpointer id) { g_source_remove(GPOINTER_TO_UINT(id)); });
}

// The answer is written straight to the socket: libsoup would first read
// the whole body.
void refuse_body(SoupServerMessage *msg) {
    if (g_object_get_data(G_OBJECT(msg), kRefused)) return;
    g_object_set_data(G_OBJECT(msg), kRefused, msg);
    set_deadline(msg, 0);
    // Chunks that still arrive are no longer kept in memory.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    if (GSocket *socket = soup_server_message_get_socket(msg))
        g_socket_send(socket, kTooLarge, sizeof kTooLarge - 1, nullptr, nullptr);
    cut(msg);
}

// The body's deadline, unless a rule refused the request.
void on_got_headers(SoupServerMessage *msg, gpointer) {
    if (soup_server_message_get_status(msg) == 0 && !g_object_get_data(G_OBJECT(msg), kRefused))
        set_deadline(msg, kBodyMs);
}

void on_got_chunk(SoupServerMessage *msg, GBytes *, gpointer) {
    // The length is the running total, which also catches a chunked body that announced no size.
    if (soup_server_message_get_request_body(msg)->length > static_cast<goffset>(kMaxBody)) refuse_body(msg);
}

void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer) {
    set_deadline(msg, kHeaderMs);
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), nullptr);
    g_signal_connect(msg, "got-body", G_CALLBACK(+[](SoupServerMessage *m, gpointer) { set_deadline(m, 0); }), nullptr);
}

}  // namespace

Verdict body_size_verdict(SoupServerMessage *msg) {
    SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
    // Without a Content-Length there is nothing to judge yet, so the request passes here and
    // on_got_chunk() counts its body.
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH ||
        soup_message_headers_get_content_length(headers) <= static_cast<goffset>(kMaxBody))
        return {};
    // This client waits for a go-ahead before it sends the body, so an ordinary answer can reach
    // it.
    if (soup_message_headers_get_expectations(headers) & SOUP_EXPECTATION_CONTINUE) {
        // libsoup answers at once and reads no body.
        set_deadline(msg, 0);
        return {SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE};
    }
    refuse_body(msg);
    return {SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE};
}

void limit_requests(SoupServer *server) {
    g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
}

}  // namespace upnpd_host
