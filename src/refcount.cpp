/*
 * Shares a replaceable object between threads: a reader goes on using the version it got while a
 * writer puts in the next one. The counter holds one reference to its current version,
 * refcounter_get adds one for the caller and refobj_release gives it back; whoever drops the last
 * one frees the object. The lock covers just the pointer and the count taken through it, not the
 * freeing.
 */
#include "refcount.h"

#include <utility>

#include "memory.h"

namespace {

refobj_t *version_create(void *p, refobj_free_func_t func_free)
{
    if (!p)
        return nullptr;
    refobj_t *o = (refobj_t *)zorv_calloc(1, sizeof(refobj_t));
    o->refs = 1; // the holder's, until the version is retired
    o->p = p;
    o->func_free = func_free;
    return o;
}

// drops one reference: the last one frees the version
void version_drop(refobj_t *o)
{
    if (!o || __atomic_sub_fetch(&o->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (o->func_free)
        o->func_free(o->p);
    else
        zorv_free(o->p);
    zorv_free(o);
}

} // namespace

extern "C" {

refcounter_t *refcounter_create(void *p, refobj_free_func_t func_free)
{
    refcounter_t *c = (refcounter_t *)zorv_calloc(1, sizeof(refcounter_t));
    // a writer (a refresh) is not kept waiting by readers that keep coming
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&c->lock, &attr);
    pthread_rwlockattr_destroy(&attr);
    c->current = version_create(p, func_free);
    return c;
}

void refcounter_set(refcounter_t *counter, void *p, refobj_free_func_t func_free)
{
    if (!counter)
        return;
    refobj_t *fresh = version_create(p, func_free);
    pthread_rwlock_wrlock(&counter->lock);
    refobj_t *old = std::exchange(counter->current, fresh);
    pthread_rwlock_unlock(&counter->lock);
    version_drop(old);
}

refobj_t *refcounter_get(refcounter_t *counter, void **pp)
{
    if (!counter)
        return nullptr;
    // The count is raised before the lock is let go; otherwise a writer could swap this version
    // out and drop its last reference between the read of the pointer and the increment.
    pthread_rwlock_rdlock(&counter->lock);
    refobj_t *o = counter->current;
    if (o) {
        __atomic_add_fetch(&o->refs, 1, __ATOMIC_RELAXED);
        if (pp)
            *pp = o->p;
    }
    pthread_rwlock_unlock(&counter->lock);
    return o;
}

void refobj_release(refobj_t *obj)
{
    version_drop(obj);
}

// No other thread may use the counter by now, but versions already handed out live on until they
// are released.
void refcounter_free(refcounter_t *counter)
{
    if (!counter)
        return;
    pthread_rwlock_wrlock(&counter->lock);
    refobj_t *old = std::exchange(counter->current, nullptr);
    pthread_rwlock_unlock(&counter->lock);
    version_drop(old);
    pthread_rwlock_destroy(&counter->lock);
    zorv_free(counter);
}

} // extern "C"
