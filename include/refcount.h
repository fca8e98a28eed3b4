/* Holder of a replaceable object with reference-counted versions.
 *
 * Readers take a reference to the current version and use its object
 * without holding any lock; a writer installs a new version at any time.
 * The replaced version is retired and freed by exactly one party: the one
 * that drops its last reference (the holder's own, which the writer drops
 * when it retires the version, or a reader's release).
 *
 * Readers only share the holder's lock, for as long as it takes to count
 * their reference: many threads look at a version for every message, and
 * a lock they took in turn was where they queued. A writer takes the lock
 * alone, so that no reader counts a reference to a version it has just
 * retired. Versions are freed outside the holder's lock. */
#ifndef ZORV_REFCOUNT_H
#define ZORV_REFCOUNT_H

#include <pthread.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef void (*refobj_free_func_t)(void *p);

typedef struct refobj_t {
    /* references not yet dropped: the holder's while the version is
     * current, and every reader's not yet released (atomic) */
    int refs;
    void *p;
    refobj_free_func_t func_free; /* NULL: zorv_free */
} refobj_t;

typedef struct refcounter_t {
    pthread_rwlock_t lock; /* shared by readers, taken alone by a writer */
    refobj_t *current;     /* NULL: no object */
} refcounter_t;

/* current version p (none for NULL) */
refcounter_t *refcounter_create(void *p, refobj_free_func_t func_free);
/* installs p (no object for NULL); the previous version is retired */
void refcounter_set(refcounter_t *counter, void *p, refobj_free_func_t func_free);
/* A reference to the current version; its object goes to *pp when pp is
 * given. NULL (and nothing stored) when there is no current object. */
refobj_t *refcounter_get(refcounter_t *counter, void **pp);
void refobj_release(refobj_t *obj);
/* retires the current version and frees the holder */
void refcounter_free(refcounter_t *counter);

ZORV_END_DECLS

#endif
