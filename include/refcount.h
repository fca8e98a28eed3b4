/* Holder of a replaceable object with reference-counted versions.
 *
 * Readers take a reference to the current version and use its object
 * without holding any lock; a writer installs a new version at any time.
 * The replaced version is retired and freed by exactly one party: the
 * writer when no reference to it is outstanding, otherwise the release
 * of its last reference.
 *
 * Lock order: the holder's lock, then a version's lock. Versions are freed
 * outside the holder's lock. */
#ifndef ZORV_REFCOUNT_H
#define ZORV_REFCOUNT_H

#include "mutex.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef void (*refobj_free_func_t)(void *p);

#define REFOBJ_FLAG_RETIRED 0x1

typedef struct refobj_t {
    int refs;  /* references handed out and not yet released */
    int flags; /* REFOBJ_FLAG_RETIRED: a newer version has replaced it */
    mutex_t *lock; /* guards refs and flags */
    void *p;
    refobj_free_func_t func_free; /* NULL: zorv_free */
} refobj_t;

typedef struct refcounter_t {
    mutex_t *lock;
    refobj_t *current; /* NULL: no object */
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
