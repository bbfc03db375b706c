/*
 * mirqutil.h - the platform utility library (libmirqutil.so.1).
 *
 * Host stand-in for the device platform's utility library: semaphores,
 * threads, wake-up signals, the tagged allocator, string lists, field
 * splitting and escaping, debug channels. Applications use it too: the extra
 * strings of a registration are a string list built with these calls.
 *
 * Semaphore and signal handles are numbers looked up in a process table, so
 * that a call on a handle that has been freed meanwhile fails cleanly
 * instead of touching freed memory.
 */
#ifndef MIRQUTIL_H
#define MIRQUTIL_H

#include <stddef.h>
#include <stdint.h>

#define MIRQUTIL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Counting semaphores, process-local; the name is kept for diagnostics. */
typedef uint32_t csem_t; /* 0: no semaphore */
MIRQUTIL_EXPORT csem_t csem_alloc(int initial, int maximum, const char *name);
/* Takes it, waiting while it is taken. 0 taken; -1 the handle is not (or no
 * longer) a semaphore, also when it is freed while the caller waits. */
MIRQUTIL_EXPORT int csem_p(csem_t sem);
/* Releases it; any thread may. 0, or -1 for an unknown handle. */
MIRQUTIL_EXPORT int csem_v(csem_t sem);
MIRQUTIL_EXPORT void csem_free(csem_t sem);

/* Detached threads; never joined. */
typedef int (*cthread_entry)(void *arg);
struct cthread;
MIRQUTIL_EXPORT struct cthread *cthread_create(cthread_entry entry, void *arg);
/* 0 started. The thread's stack is the process default, but at least 256 KB. */
MIRQUTIL_EXPORT int cthread_start(struct cthread *thread);
/* Non-zero from cthread_start until the entry has returned. */
MIRQUTIL_EXPORT int cthread_running(struct cthread *thread);
/* Drops the creator's hold on the handle; the thread itself runs on. */
MIRQUTIL_EXPORT void cthread_free(struct cthread *thread);

/* Wake-up signals. A fire before the poll is not lost; a fire on 0 or on a
 * removed handle is ignored. */
typedef uint32_t usignal_t;
MIRQUTIL_EXPORT usignal_t u_signal_add(void);
/* 1 fired, 0 timed out, -1 unknown handle. */
MIRQUTIL_EXPORT int u_signal_poll(usignal_t signal, int timeout_ms);
MIRQUTIL_EXPORT void u_signal_fire(usignal_t signal);
MIRQUTIL_EXPORT void u_signal_remove(usignal_t signal);

/* Tagged allocator: the C allocator plus a count of live blocks, so tests
 * can check that a scenario leaves nothing behind. */
MIRQUTIL_EXPORT void *slab_dcalloc(size_t count, size_t size, const char *module, int line);
MIRQUTIL_EXPORT char *slab_dstrdup(const char *text, const char *module, int line);
MIRQUTIL_EXPORT void slab_cbcontext_free(void *block, const char *module, int line);
MIRQUTIL_EXPORT long slab_live_blocks(void);
/* Test hook: the next `count` allocations after `skip` successful ones fail. */
MIRQUTIL_EXPORT void slab_fail_after(long skip, long count);

/* String lists: elements and their texts are allocator blocks. */
struct stringlist {
    struct stringlist *next;
    char *text;
};
/* Appends a copy of text (null counts as the empty text). 0 or -1. */
MIRQUTIL_EXPORT int stringlist_append_string(struct stringlist **list, const char *text);
MIRQUTIL_EXPORT struct stringlist *stringlist_copy(const struct stringlist *list);
MIRQUTIL_EXPORT void stringlist_free(struct stringlist **list);
MIRQUTIL_EXPORT unsigned stringlist_len(const struct stringlist *element);
/* New allocator text of the element texts joined by sep, null on failure. */
MIRQUTIL_EXPORT char *stringlist_join(const struct stringlist *list, const char *sep);

/* Escape form: QuoteSpecials puts a backslash before every character of
 * chars and before every backslash. split_buf splits at every separator
 * that is not escaped; a backslash escapes the next character and is
 * removed, a lone backslash at the very end is kept, so fields come out
 * plain. split_buf returns null for a null or empty text. */
MIRQUTIL_EXPORT struct stringlist *split_buf(const char *text, const char *sep);
/* One field at a time, for readers that need only the first fields: copies
 * the field that starts at text, plain as split_buf gives it, into buffer
 * (at most size - 1 bytes, always terminated; a null buffer or size 0 skips
 * the field) and returns where the next field starts, or null after the
 * last field. */
MIRQUTIL_EXPORT const char *split_field(const char *text, const char *sep, char *buffer, size_t size);
/* Non-zero when buffer (size bytes) holds the escaped text; 0 when it does
 * not fit, buffer then holding the empty text. */
MIRQUTIL_EXPORT int QuoteSpecials(const char *text, const char *chars, char *buffer, size_t size);

/* Debug channels: hands out a handle per name; nothing is printed. */
MIRQUTIL_EXPORT int debug_gethandle(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* MIRQUTIL_H */
