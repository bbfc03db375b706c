/*
 * mirqcsock.h - the socket loop and address helpers of the platform utility
 * library (libmirqutil.so.1).
 *
 * Socket loop. Every thread has a loop of its own: components (the web
 * server, for one) register a poller on the thread that is to serve their
 * sockets, and that thread calls csock_select() over and over. One pass
 * asks every poller for its descriptors and its wait limit, waits in one
 * poll(), then hands every poller the result. Descriptors of any number
 * can be watched. Nothing here starts a thread, and a poller is only ever
 * called on the thread it was added on, from inside csock_select() or
 * cfile_exit().
 *
 * Address helpers. csock_str2inaddr() turns an IPv4 or IPv6 literal into a
 * record of 24 bytes, csock_inaddr2urlstr() gives the host part of a URL for
 * such a record and a port.
 */
#ifndef MIRQCSOCK_H
#define MIRQCSOCK_H

#include <stdint.h>

#define MIRQCSOCK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- socket loop ------------------------------------------------------ */

struct csock_timeout {
    int32_t sec;
    int32_t usec;
};

/* Later csock_select() calls on this thread wait at most *timeout (negative
 * parts count as 0). Null restores the default of 1 s. */
MIRQCSOCK_EXPORT void csock_set_select_timeout(const struct csock_timeout *timeout);

/* One pass of this thread's loop:
 *  1. every poller's fill() adds its descriptors to the pass's set and may
 *     lower the wait (it starts at the thread's select timeout);
 *  2. one poll() over the set;
 *  3. every poller's run() gets the set as poll() left it. run() is called
 *     after every poll(), also when nothing is ready, so a poller can look
 *     after its own timers there.
 * Returns the number of descriptors with events, 0 when none had any (also
 * after EINTR), -1 when poll() failed otherwise (run() then sees no events).
 * A descriptor that is not open is reported to its poller as POLLNVAL.
 * With no poller the pass just waits for the time-out. */
MIRQCSOCK_EXPORT int csock_select(void);

/* Releases this thread's loop state: every poller still registered gets its
 * release() call and is dropped, and the select timeout returns to its
 * default. The same happens when the thread ends. The loop can be used again
 * afterwards. Must not be called from inside a poller. */
MIRQCSOCK_EXPORT void cfile_exit(void);

/* The descriptors of one pass; it lives only during that pass. */
struct csock_pollset;

/* From fill(): watch fd for events (poll() bits: POLLIN, POLLOUT, POLLPRI)
 * in this pass. Returns the slot under which run() finds the result, or -1
 * when fd is negative or memory runs out (fd is then not watched). */
MIRQCSOCK_EXPORT int csock_pollset_add(struct csock_pollset *set, int fd, short events);

/* From run(): what poll() reported for a slot of this pass (POLLIN, POLLOUT,
 * POLLERR, POLLHUP, POLLNVAL, ...); 0 for a slot not added in this pass and
 * when the wait failed. */
MIRQCSOCK_EXPORT short csock_pollset_revents(const struct csock_pollset *set, int slot);

/* A component's part in the loop. The callbacks run on the thread that added
 * the poller, inside csock_select() (fill, run) or cfile_exit() and thread end
 * (release). They must not throw and must not call csock_select() or
 * cfile_exit(). They may add and remove pollers of their thread, themselves
 * included: a poller removed during a pass is not called again, not even in
 * that pass; one added during a pass first takes part in the next pass. */
struct csock_poller_ops {
    /* Adds descriptors to the set (csock_pollset_add; a poller keeps its
     * slots for run()) and may lower *timeout_us (never negative on entry,
     * and at most LONG_MAX: a longer select timeout stays whole unless a
     * poller lowers it; a value below 0 counts as 0). Required. */
    void (*fill)(void *ctx, struct csock_pollset *set, long *timeout_us);
    /* Serves the descriptors that poll() reported. Required. */
    void (*run)(void *ctx, const struct csock_pollset *set);
    /* Optional: the loop state goes away (cfile_exit, thread end) while the
     * poller is still registered; the component frees what it holds. The
     * poller is already dropped when this is called. */
    void (*release)(void *ctx);
};

typedef uint32_t csock_poller_t; /* 0: no poller; never reused */

/* Registers a poller on the calling thread; *ops is copied, ctx is handed to
 * every callback. Returns its handle, 0 when ops lacks fill or run or memory
 * runs out. */
MIRQCSOCK_EXPORT csock_poller_t csock_poller_add(const struct csock_poller_ops *ops, void *ctx);

/* Removes a poller of the calling thread; no callback of it runs afterwards
 * (release() is not called). 0, or -1 when the handle does not name a poller
 * registered on this thread. */
MIRQCSOCK_EXPORT int csock_poller_remove(csock_poller_t poller);

/* ---- address helpers -------------------------------------------------- */

#define CSOCK_INADDR_IPV4 4
#define CSOCK_INADDR_IPV6 6

/* The address record. Callers provide 24 bytes of room with any alignment
 * (the functions copy in and out); this layout is for readers of a record. */
struct csock_inaddr {
    uint8_t family;      /* CSOCK_INADDR_IPV4 or CSOCK_INADDR_IPV6 */
    uint8_t reserved[3]; /* zero */
    uint32_t scope_id;   /* IPv6 zone (interface index), else 0; host order */
    uint8_t addr[16];    /* network order: 4 bytes for IPv4, 16 for IPv6 */
};

#if defined(__cplusplus)
static_assert(sizeof(struct csock_inaddr) <= 24, "address record must fit 24 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(struct csock_inaddr) <= 24, "address record must fit 24 bytes");
#else /* C99: a negative array size stops the build */
typedef char csock_inaddr_fits_24[(sizeof(struct csock_inaddr) <= 24) ? 1 : -1];
#endif

/* Fills the record at `record` (24 bytes) from an address literal: dotted
 * IPv4 ("192.168.1.2"), or IPv6 ("::1", "fe80::1%eth0", "fe80::1%2"),
 * optionally in brackets ("[::1]"). No host names, no port. Returns 0, or a
 * negative number (the record then unchanged) for anything else. */
MIRQCSOCK_EXPORT int csock_str2inaddr(const char *text, void *record);

/* The host part of a URL: "a.b.c.d:port" or "[v6]:port", a zone written as
 * "%25" and the interface name ("[fe80::1%25eth0]:80"). The text lives in a
 * buffer of the calling thread, valid until that thread's next call; the
 * caller does not free it. Null for a null record or an unknown family. */
MIRQCSOCK_EXPORT const char *csock_inaddr2urlstr(const void *record, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif /* MIRQCSOCK_H */
