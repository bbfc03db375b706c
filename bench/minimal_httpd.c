/* The reference web server: libmicrohttpd with one internal thread, serving
 * one document from a response built once.
 * Usage: minimal_httpd FILE   Prints the document's URL, serves until stdin closes. */
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Both responses are built before the server thread starts and are shared by every request.
   Queuing one takes a reference of its own, so main's reference lasts until the end. */
static struct MHD_Response *document;
static struct MHD_Response *not_found;

static enum MHD_Result answer(void *cls, struct MHD_Connection *connection, const char *url, const char *method,
                              const char *version, const char *upload_data, size_t *upload_data_size, void **con_cls) {
    (void)cls;
    (void)method;
    (void)version;
    (void)upload_data;
    (void)upload_data_size;
    if (*con_cls == NULL) { /* the first call only sees the header */
        *con_cls = connection;
        /* MHD_YES without a queued response lets the request go on. The non-null *con_cls marks
           it, so that the next call for the same request answers. */
        return MHD_YES;
    }
    if (strcmp(url, "/bench.xml") == 0) return MHD_queue_response(connection, MHD_HTTP_OK, document);
    return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, not_found);
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    FILE *file = fopen(argv[1], "rb");
    if (!file) return 2;
    /* MHD_RESPMEM_PERSISTENT makes the library use these bytes in place, without copying or
       freeing them, so they must outlive the response. Static storage also keeps the 1048576 bytes
       off the stack. */
    static char bytes[1 << 20];
    size_t size = fread(bytes, 1, sizeof bytes, file);
    fclose(file);

    document = MHD_create_response_from_buffer(size, bytes, MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(document, MHD_HTTP_HEADER_CONTENT_TYPE, "text/xml; charset=\"utf-8\"");
    not_found = MHD_create_response_from_buffer(10, (void *)"Not Found\n", MHD_RESPMEM_PERSISTENT);

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* MHD_OPTION_SOCK_ADDR takes the place of the port argument. The address has port 0 from the
       memset, so the kernel picks a free port, which is asked for below. */
    struct MHD_Daemon *daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, NULL, NULL, answer,
                                                 NULL, MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&address,
                                                 MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
    if (!daemon) {
        fprintf(stderr, "cannot start libmicrohttpd\n");
        return 1;
    }
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    printf("http://127.0.0.1:%u/bench.xml\n", info ? info->port : 0u);
    fflush(stdout);
    char byte;
    /* The bytes themselves are ignored; read returns 0 at end of file, which ends the loop. */
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    /* Stopping joins the server thread first, so no request can still be using the responses
       destroyed next. */
    MHD_stop_daemon(daemon);
    MHD_destroy_response(document);
    MHD_destroy_response(not_found);
    return 0;
}
