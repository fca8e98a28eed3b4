/* Allocation wrappers: every allocation of the system goes through these.
 *
 * Callers never test the result for NULL, so a failed allocation ends the
 * process at once with a message on standard error instead of handing a
 * NULL pointer to code that would crash later in a less obvious place. */
#ifndef ZORV_MEMORY_H
#define ZORV_MEMORY_H

#include <stddef.h>
#include "zorvutil.h"

ZORV_BEGIN_DECLS

void *zorv_malloc(size_t size);
void *zorv_calloc(size_t count, size_t size);
void *zorv_realloc(void *ptr, size_t size);
void zorv_free(void *ptr);
char *xstrdup(const char *s);
/* The old size is accepted for the callers' convenience and not used. */
void *xrealloc(void *ptr, int oldsize, int newsize);
/* length + 1 bytes: length bytes copied from p (none when p is NULL), NUL at
 * index length. */
char *xstrndup(const char *p, int length);

/* The allocator's settings for the daemon, made once at start before any
 * other thread runs: freed memory at the top of the heap is kept up to
 * 64 MiB instead of being handed back as soon as 128 KiB are free, and
 * blocks from 1 MiB up are mapped on their own. Every batch of messages
 * would otherwise grow the heap and give it back, paying a page fault per
 * page of entries each time. Returns 0, -1 when the C library refused a
 * setting. */
int zorv_malloc_tune(void);

ZORV_END_DECLS

#endif
