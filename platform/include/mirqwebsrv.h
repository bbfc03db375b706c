/*
 * mirqwebsrv.h - the platform web-server library (libmirqwebsrv.so.1).
 *
 * A small HTTP server for content that the application publishes in memory
 * (device descriptions, icons, small control documents), built on
 * libmicrohttpd without threads of its own.
 *
 * Threads: a server belongs to the thread that called websrv_init(). That
 * thread drives it by calling csock_select() (mirqcsock.h) in a loop, and
 * only that thread may call the functions below with the server's handle;
 * calls from any other thread fail. The two ports in the handle are written
 * before websrv_init() returns and never change afterwards.
 *
 * Nothing is printed or logged, and credentials never leave the process.
 *
 * Requests that can be read more than one way get 400 and the connection
 * is closed: an encoded NUL in the path, HTTP/1.1 without Host, more than
 * one Host or Content-Length.
 */
#ifndef MIRQWEBSRV_H
#define MIRQWEBSRV_H

#include <stddef.h>
#include <stdint.h>

#define MIRQWEBSRV_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct stringlist; /* mirqutil.h: { struct stringlist *next; char *text; } */

/*
 * Configuration record. The offsets are those of the device platform, whose
 * pointers are 4 bytes wide; wider builds keep the fields and their order,
 * each at its natural place (checked for both widths below).
 * websrv_init() copies what it uses and keeps no pointer into the record, so
 * the caller may free it any time after websrv_init() returns (the caller's
 * stop callback does so). Fields marked "not read" are accepted and ignored.
 */
struct websrv_config {
    char *instance_name; /*   0: not read */
#if UINTPTR_MAX == 0xffffffffu
    uint32_t reserved_4; /*   4: where 8-byte pointers need no filling */
#endif
    uint32_t session_timeout_s;       /*   8: not read */
    uint32_t connection_timeout_s;    /*  12: a connection idle this long is closed; 0: 30 s.
                                       *      Request headers must be complete within this
                                       *      (at most 10 s) of the connection's start or its
                                       *      previous request's end, however slowly they come */
    uint32_t connection_limit;        /*  16: most connections at a time; more wait unaccepted;
                                       *      near the limit a new connection closes the one
                                       *      that has waited longest for its headers; one
                                       *      client address holds at most 16; 0: 1000 */
    struct stringlist *nocache_names; /*  20: not read */
    char *document_root;              /*  24: not read (content comes only from set_websrv_url) */
    char *listen;                     /*  28: where to listen, required: "PORT" (all IPv4
                                       *      addresses), "IPV4:PORT", "*:PORT" or "[IPV6]:PORT"
                                       *      (IPv6 only, also for "[::]"); address literals only;
                                       *      surrounding blanks ignored; PORT 0 picks a free port */
    char *cgi_dir;                    /*  32: not read */
    struct stringlist *index_names;   /*  36: names tried, in order, for a path ending in "/";
                                       *      null: such paths are not served */
    uint32_t http_enabled;            /*  40: not read (HTTP is always served) */
    uint32_t reserved_44[4];          /*  44 */
    uint32_t http_minor_version;      /*  60: not read (HTTP/1.0 and 1.1 are served) */
    char *tls_mode;                   /*  64: not read (no TLS) */
    uint32_t reserved_68;             /*  68 */
    char *tls_cert_file;              /*  72: not read */
    char *tls_key_file;               /*  76: not read */
    uint32_t reserved_80[6];          /*  80 */
    char *auth_realm;                 /* 104: not read (realm "upnpapi") */
    char *auth_opaque;                /* 108: not read */
    uint32_t reserved_112;            /* 112 */
    uint32_t listen_missing;          /* 116: non-zero: the listen text is missing, init fails */
    uint32_t reserved_120[20];        /* 120 */
    uint8_t single_thread;            /* 200: not read (always one thread, the caller's) */
    uint8_t reserved_201[15];         /* 201 */
};

/* Each field at its offset for 4-byte and for 8-byte pointers; a negative
 * array size stops the build (C99 and C++ alike). The offset is picked by
 * arithmetic, not by a conditional whose two values are often the same. */
#define WEBSRV_CONFIG_AT(field, at4, at8)                                                                              \
    typedef char websrv_config_##field##_at                                                                            \
        [offsetof(struct websrv_config, field) == (at4) + ((at8) - (at4)) * (sizeof(void *) != 4) ? 1 : -1]
WEBSRV_CONFIG_AT(instance_name, 0, 0);
WEBSRV_CONFIG_AT(session_timeout_s, 8, 8);
WEBSRV_CONFIG_AT(connection_timeout_s, 12, 12);
WEBSRV_CONFIG_AT(connection_limit, 16, 16);
WEBSRV_CONFIG_AT(nocache_names, 20, 24);
WEBSRV_CONFIG_AT(document_root, 24, 32);
WEBSRV_CONFIG_AT(listen, 28, 40);
WEBSRV_CONFIG_AT(cgi_dir, 32, 48);
WEBSRV_CONFIG_AT(index_names, 36, 56);
WEBSRV_CONFIG_AT(http_enabled, 40, 64);
WEBSRV_CONFIG_AT(http_minor_version, 60, 84);
WEBSRV_CONFIG_AT(tls_mode, 64, 88);
WEBSRV_CONFIG_AT(tls_cert_file, 72, 104);
WEBSRV_CONFIG_AT(tls_key_file, 76, 112);
WEBSRV_CONFIG_AT(auth_realm, 104, 144);
WEBSRV_CONFIG_AT(auth_opaque, 108, 152);
WEBSRV_CONFIG_AT(listen_missing, 116, 164);
WEBSRV_CONFIG_AT(single_thread, 200, 248);
typedef char websrv_config_size[sizeof(struct websrv_config) == (sizeof(void *) == 4 ? 216 : 264) ? 1 : -1];
#undef WEBSRV_CONFIG_AT

/*
 * Server handle. Callers read only the two ports; the rest is the
 * implementation's.
 */
struct websrv {
    uint32_t reserved_0[2];
    uint16_t http_port; /*  8: the bound HTTP port */
    uint16_t reserved_10;
    uint32_t reserved_12[4];
    uint16_t https_port; /* 28: 0, no TLS */
    uint16_t reserved_30;
    void *impl; /* private */
};

/* Called once when the server has gone (see websrv_stop, websrv_init). The
 * result is ignored. */
typedef int (*websrv_stop_cb)(void);

/* Bytes an HTTP PUT or POST may bring; a larger body gets 413. */
#define WEBSRV_MAX_UPLOAD 65536u

/* set_websrv_url flags */
#define WEBSRV_URL_AUTH 1u     /* the URL needs the credentials */
#define WEBSRV_URL_WRITABLE 2u /* PUT and POST replace its content */

/* websrv_set_auth_param scopes */
#define WEBSRV_AUTH_FLAGGED 0 /* only URLs published with WEBSRV_URL_AUTH */
#define WEBSRV_AUTH_ALL 32    /* every request, unknown paths included */

/*
 * Starts a server on the calling thread, listening as config->listen says,
 * and registers it in that thread's socket loop. flags: unused, pass 0.
 * Returns the handle, or null when the record is missing or its listen text
 * is missing or invalid, or the address cannot be bound. On failure on_stop
 * (when not null) has been called before websrv_init returns, so the caller's
 * stop callback frees the record in every case.
 */
MIRQWEBSRV_EXPORT struct websrv *websrv_init(struct websrv_config *config, int flags, websrv_stop_cb on_stop);

/*
 * Sets the credentials (copied). user null: authentication off. password
 * null: the empty password. scope: WEBSRV_AUTH_ALL or WEBSRV_AUTH_FLAGGED
 * (other bits are ignored). digest non-zero: HTTP Digest (MD5, realm
 * "upnpapi"); 0: HTTP Basic. A client that fails gets 401 with a challenge;
 * credentials that contain a NUL always fail.
 * Basic sends the password in the clear (base64 is no protection): anyone
 * who sees the traffic has it. Digest does not reveal it, and a captured
 * Digest request cannot be replayed: nonces live 60 s, each nonce-count
 * must rise, and a PUT or POST needs a nonce never used before (it is spent
 * then). A refused nonce is answered 401 with stale=true, on which clients
 * fetch a new one and retry.
 * 0, or -1 (bad handle, wrong thread, out of memory; settings unchanged).
 */
MIRQWEBSRV_EXPORT int websrv_set_auth_param(struct websrv *server, int scope, const char *user, const char *password,
                                            int digest);

/*
 * Publishes a copy of size bytes of data at url, replacing what was there;
 * size 0 withdraws it (also 0 when nothing was there). url is a path ("/a/b.xml";
 * a missing leading "/" is added, %-escapes are decoded) or a full
 * "http://host/path" URL whose path is taken. Paths with "." or ".." segments,
 * a query or a fragment are refused. flags: WEBSRV_URL_* bits.
 * GET and HEAD serve the content with a type from the extension (.xml:
 * text/xml; charset="utf-8"; .html/.htm, .txt, .json, .css, .js, .png, .jpg,
 * .jpeg, .gif; else application/octet-stream). 0, or -1.
 */
MIRQWEBSRV_EXPORT int set_websrv_url(struct websrv *server, const char *url, const void *data, uint32_t size,
                                     uint32_t flags);

/*
 * Copies at most size bytes of the content published at url (as for
 * set_websrv_url; a client's PUT included) into buffer and stores its full
 * length in *length (when length is not null). buffer may be null when size
 * is 0. 0, or -1 when nothing is published at url.
 */
MIRQWEBSRV_EXPORT int get_websrv_urlcontent(struct websrv *server, const char *url, void *buffer, uint32_t *length,
                                            uint32_t size);

/*
 * Stops the server: the listening socket and every connection are closed
 * before it returns. The stop callback follows from inside the next
 * csock_select() on this thread, after which the handle is freed: do not use
 * it again once websrv_stop returned 0. -1: bad handle, wrong thread, or
 * already stopping.
 * A server whose thread releases its loop (cfile_exit, thread end) without
 * websrv_stop is stopped then, its callback called from there.
 */
MIRQWEBSRV_EXPORT int websrv_stop(struct websrv *server);

#ifdef __cplusplus
}
#endif

#endif /* MIRQWEBSRV_H */
