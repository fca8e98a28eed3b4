#include "refcount.h"

#include "memory.h"

namespace {

refobj_t *version_create(void *p, refobj_free_func_t func_free)
{
    if (!p)
        return nullptr;
    refobj_t *o = (refobj_t *)zorv_calloc(1, sizeof(refobj_t));
    o->lock = mutex_create2("refobj");
    o->p = p;
    o->func_free = func_free;
    return o;
}

void version_free(refobj_t *o)
{
    if (o->func_free)
        o->func_free(o->p);
    else
        zorv_free(o->p);
    mutex_destroy(o->lock);
    zorv_free(o);
}

// Marks a version retired; true when nobody holds it, so the caller is
// the one party that frees it. Called with the holder's lock held.
bool version_retire(refobj_t *o)
{
    if (!o)
        return false;
    mutex_lock(o->lock);
    int refs = o->refs;
    o->flags |= REFOBJ_FLAG_RETIRED;
    mutex_unlock(o->lock);
    return refs == 0;
}

} // namespace

extern "C" {

refcounter_t *refcounter_create(void *p, refobj_free_func_t func_free)
{
    refcounter_t *c = (refcounter_t *)zorv_calloc(1, sizeof(refcounter_t));
    c->lock = mutex_create2("refcounter");
    c->current = version_create(p, func_free);
    return c;
}

void refcounter_set(refcounter_t *counter, void *p, refobj_free_func_t func_free)
{
    if (!counter)
        return;
    refobj_t *fresh = version_create(p, func_free);
    mutex_lock(counter->lock);
    refobj_t *old = counter->current;
    bool free_old = version_retire(old);
    counter->current = fresh;
    mutex_unlock(counter->lock);
    if (free_old)
        version_free(old);
}

refobj_t *refcounter_get(refcounter_t *counter, void **pp)
{
    if (!counter)
        return nullptr;
    mutex_lock(counter->lock);
    refobj_t *o = counter->current;
    if (o) {
        mutex_lock(o->lock);
        o->refs++;
        if (pp)
            *pp = o->p;
        mutex_unlock(o->lock);
    }
    mutex_unlock(counter->lock);
    return o;
}

void refobj_release(refobj_t *obj)
{
    if (!obj)
        return;
    mutex_lock(obj->lock);
    int refs = --obj->refs;
    bool retired = (obj->flags & REFOBJ_FLAG_RETIRED) != 0;
    mutex_unlock(obj->lock);
    if (refs == 0 && retired)
        version_free(obj);
}

void refcounter_free(refcounter_t *counter)
{
    if (!counter)
        return;
    mutex_lock(counter->lock);
    refobj_t *old = counter->current;
    bool free_old = version_retire(old);
    counter->current = nullptr;
    mutex_unlock(counter->lock);
    if (free_old)
        version_free(old);
    mutex_destroy(counter->lock);
    zorv_free(counter);
}

} // extern "C"
