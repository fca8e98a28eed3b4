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

ZORV_END_DECLS

#endif
