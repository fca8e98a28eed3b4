/* Named resource pools: interchangeable resources that are expensive to
 * make and used by one thread at a time (database connections, web-service
 * connections, plugin worker slots). A pool creates resources on demand up
 * to its maximum, hands out the one returned last, makes callers wait on a
 * wake-up pipe of their own when all are out, can shrink, and can apply a
 * function to every resource, including those out, as they come back.
 *
 * Every pool is registered under a name. A pool that is replaced, removed
 * or shut down while resources are out (or callers are inside pool_fetch)
 * stays allocated, refuses new fetches, and is freed by whichever of them
 * comes back last: a late pool_release destroys its resource and never
 * touches freed memory.
 *
 * Lock order: the registry lock, then a pool's lock. A pool's lock is held
 * while its creator, destructor or signal function runs, never while a
 * caller waits. A thread cancelled inside a pool call gives the lock back
 * and takes its wake-up record and pipe with it. */
#ifndef ZORV_POOL_H
#define ZORV_POOL_H

#include "deadline.h"
#include "mutex.h"
#include "pbuf.h"
#include "tcp.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Makes a new resource, or NULL when it cannot be made now. */
typedef void *(*resource_creator_t)(void *create_arg);
/* Destroys a resource. */
typedef void (*resource_destructor_t)(void *resource);
/* Applied by pool_signal. */
typedef void (*resource_signal_t)(void *resource, void *arg);

typedef struct pool_t {
    int size;    /* resources created and not destroyed (available plus out) */
    int maxsize; /* 0 or less: only what is available is handed out */
    mutex_t *lock;     /* guards every field */
    pbuf_t *available; /* not owning; the last one returned goes out first */
    pbuf_t *waiting;   /* not owning; one wake-up record per waiting caller */
    resource_creator_t creator;
    resource_destructor_t destructor; /* NULL: the resource is freed plainly */
    void *create_arg;
    resource_signal_t signal_func; /* pending signal for resources out */
    void *signal_arg;
    vbuf_t *name; /* registry name; unnamed: the address in 16 hex digits */
    int fetchers; /* callers inside pool_fetch */
    int closed;   /* out of the registry; freed when nothing refers to it */
} pool_t;

/* A new empty pool registered under name (NULL: its address text); a pool
 * already registered under that name is replaced and freed. */
pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator,
                    void *create_arg, resource_destructor_t destructor);
/* A resource for the caller's exclusive use, waiting when all are out and
 * retrying a failing creator every second; NULL for a NULL pool, a pool
 * with maxsize 0 or less and nothing available, a pool that was removed,
 * or when no wake-up pipe could be made. */
void *pool_fetch(pool_t *pool);
/* pool_fetch that also gives up (NULL) once stopfunc(obj) says so or the
 * deadline has passed; both are asked at least once a second. NULL
 * stopfunc or deadline: no such limit. */
void *pool_fetch2(pool_t *pool, zorv_func_stop_t stopfunc, const void *obj,
                  const deadline_t *deadline);
/* pool_fetch that hands out preferred when it is available (a resource
 * kept by the thread that used it last stays warm in that thread's caches
 * and allocator); otherwise as pool_fetch. preferred is only compared,
 * never used, so it may name a resource that is gone. */
void *pool_fetch_prefer(pool_t *pool, void *preferred);
/* Gives a resource back; NULL pool or resource does nothing. */
void pool_release(pool_t *pool, void *resource);
/* Destroys a resource that is out instead of returning it. */
void pool_kill(pool_t *pool, void *resource);
/* Sets the maximum; surplus resources are destroyed as they come back. */
void pool_resize(pool_t *pool, int newsize);
/* func(resource, arg) on every available resource now and on every
 * resource out when it comes back; fetches wait meanwhile. */
void pool_signal(pool_t *pool, resource_signal_t func, void *arg);
int pool_size(pool_t *pool);
/* For a caller that holds the pool's lock. */
int pool_size_locked(pool_t *pool);
/* Destroys every resource that can be had now; the pool stays usable
 * with maxsize 0. */
void pool_clear(pool_t *pool);
/* Takes the pool of that name out of the registry and frees it. */
void pools_remove(const char *name);
/* Frees the registry with every pool. */
void pools_shutdown(void);

ZORV_END_DECLS

#endif
