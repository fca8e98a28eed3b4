#include "list.h"

#include <cerrno>

#include "cond.h"
#include "log.h"
#include "memory.h"

namespace {

// Registered implementations; filled at start-up before any thread runs.
pbuf_t *registrars = nullptr;

list_registrar_t find_registrar(int type)
{
    for (int i = 0; i < pbuf_size(registrars); i++) {
        auto *e = (list_registrarentry_t *)pbuf_getat(registrars, i);
        if (e && (int)e->type == type)
            return e->registrar;
    }
    return nullptr;
}

list_t *create(const char *fname, int type, list_compare_func_t compare,
               list_destroy_func_t item_destroy)
{
    list_registrar_t registrar = find_registrar(type);
    if (!registrar) {
        xlog(XLOG_ERROR, "%s: Internal error: Can't find list type %d\n", fname, type);
        return nullptr;
    }
    list_t *l = (list_t *)zorv_calloc(1, sizeof(list_t));
    l->permanentlock = mutex_create2(fname);
    l->singleoperationlock = mutex_create2(fname);
    l->item_destroy_func = item_destroy;
    if (registrar(l, compare) != 0) {
        mutex_destroy(l->permanentlock);
        mutex_destroy(l->singleoperationlock);
        zorv_free(l);
        return nullptr;
    }
    zorv_cond_init(&l->nonempty);
    return l;
}

// Holds the per-operation lock for one operation; also released when a
// thread is cancelled inside the operation (the unwinding runs this
// destructor), so a worker cancelled at shut-down does not leave the list
// locked. News is broadcast before the lock is released: a consumer that
// takes the item and then destroys the list (a one-shot reply list) must
// not find the producer still touching the condition.
class OpLock {
public:
    explicit OpLock(list_t *l) : l_(l) { mutex_lock(l_->singleoperationlock); }
    ~OpLock()
    {
        if (wake_)
            pthread_cond_broadcast(&l_->nonempty);
        mutex_unlock(l_->singleoperationlock);
    }
    OpLock(const OpLock &) = delete;
    OpLock &operator=(const OpLock &) = delete;
    void broadcast() { wake_ = true; }

private:
    list_t *l_;
    bool wake_ = false;
};

// The dirty flag is written only when it changes: producers and consumers
// on other cores would otherwise trade its cache line inside the lock on
// every operation.
inline void set_dirty(list_t *l, int flag)
{
    if (l->isdirty != flag)
        l->isdirty = flag;
}

// One wait on nonempty with the per-operation lock held; msecs <= 0 waits
// without limit. A thread cancelled in the wait unwinds through the
// caller's OpLock, which gives the lock back.
int do_wait(list_t *l, int msecs)
{
    pthread_mutex_t *m = &l->singleoperationlock->mutex;
    int rc;
    if (msecs > 0)
        rc = zorv_cond_locked_wait(&l->nonempty, m, msecs);
    else
        rc = pthread_cond_wait(&l->nonempty, m);
    if (rc != 0 && rc != ETIMEDOUT)
        xlog(XLOG_DEBUG, "%s: list %p can't wait, ret %d errno %d\n", "list_do_wait", (void *)l,
             rc, errno);
    return rc;
}

// The extracting operations: an extraction clears the news, and one that
// took something wakes the waiters.
template <class Take>
auto extract(list_t *l, Take take)
{
    OpLock g(l);
    set_dirty(l, 0);
    auto taken = take();
    if (taken)
        g.broadcast();
    return taken;
}

struct FirstMatch {
    list_find_func_t pred;
    const void *arg;
    void *found;
};

void first_match(void *item, void *arg)
{
    auto *m = (FirstMatch *)arg;
    if (!m->found && (!m->pred || m->pred(item, m->arg)))
        m->found = item;
}

} // namespace

extern "C" {

void list_add_registrar(listtype_t type, list_registrar_t registrar)
{
    if (!registrars)
        registrars = pbuf_create(4, 0, nullptr);
    auto *e = (list_registrarentry_t *)zorv_malloc(sizeof(list_registrarentry_t));
    e->type = type;
    e->registrar = registrar;
    pbuf_append(registrars, e);
}

void list_clear_registrars(void)
{
    pbuf_free(registrars);
    registrars = nullptr;
}

list_t *list_create2(int type, list_compare_func_t compare, list_destroy_func_t item_destroy,
                     const char *creator)
{
    (void)creator;
    return create("list_create2", type, compare, item_destroy);
}

list_t *list_create_fast(int type, list_compare_func_t compare)
{
    return create("list_create_fast", type, compare, nullptr);
}

void list_destroy(list_t *list)
{
    if (!list)
        return;
    mutex_destroy(list->permanentlock);
    mutex_destroy(list->singleoperationlock);
    pthread_cond_destroy(&list->nonempty);
    list->func_destroy(list->list, list->item_destroy_func);
    zorv_free(list);
}

int list_lock(list_t *list)
{
    return list ? mutex_lock(list->permanentlock) : 0;
}

void list_unlock(list_t *list)
{
    if (list)
        mutex_unlock(list->permanentlock);
}

int list_size(list_t *list)
{
    if (!list)
        return 0;
    OpLock g(list);
    return list->func_size(list->list);
}

int list_insert(list_t *list, void *item)
{
    if (!list)
        return 0;
    OpLock g(list);
    int r = list->func_insert(list->list, item);
    g.broadcast();
    return r;
}

int list_insertx(list_t *list, void *item)
{
    if (!list)
        return 0;
    OpLock g(list);
    // A sorted list has no tail end of its own: its insertion already puts
    // an item after equal ones, which is what insertion from the tail means.
    int r = list->func_insertx ? list->func_insertx(list->list, item)
                               : list->func_insert(list->list, item);
    set_dirty(list, 1);
    g.broadcast();
    return r;
}

void *list_extractfirst(list_t *list)
{
    if (!list)
        return nullptr;
    return extract(list, [&] { return list->func_extractfirst(list->list); });
}

void *list_timed_extractfirst(list_t *list, int msecs)
{
    if (!list)
        return nullptr;
    OpLock g(list);
    void *item = list->func_extractfirst(list->list);
    if (!item && do_wait(list, msecs) == 0)
        item = list->func_extractfirst(list->list);
    return item;
}

int list_timedwait(list_t *list, int msecs)
{
    if (!list)
        return 0;
    OpLock g(list);
    int rc = 0;
    if (!list->isdirty)
        rc = do_wait(list, msecs);
    if (list->func_size(list->list) > 0)
        rc = 1;
    else
        set_dirty(list, 0);
    return rc;
}

void list_wakeup(list_t *list)
{
    if (!list)
        return;
    OpLock g(list);
    set_dirty(list, 1);
    g.broadcast();
}

void list_setdirty(list_t *list, int flag)
{
    if (!list)
        return;
    OpLock g(list);
    list->isdirty = flag;
}

void list_foreach(list_t *list, list_foreach_func_t func, void *arg)
{
    if (!list)
        return;
    OpLock g(list);
    list->func_foreach(list->list, func, arg);
}

void *list_search(list_t *list, list_find_func_t pred, const void *arg)
{
    if (!list)
        return nullptr;
    OpLock g(list);
    if (list->func_xsearch)
        return list->func_xsearch(list->list, pred, arg);
    // sorted lists: the first accepted item in order
    FirstMatch m{pred, arg, nullptr};
    list->func_foreach(list->list, first_match, &m);
    return m.found;
}

void *list_find(list_t *list, const void *key)
{
    if (!list)
        return nullptr;
    OpLock g(list);
    return list->func_find(list->list, key);
}

void *list_extract(list_t *list, const void *key)
{
    if (!list)
        return nullptr;
    return extract(list, [&] { return list->func_extract(list->list, key); });
}

void *list_extractbyfunc(list_t *list, list_find_func_t pred, const void *arg)
{
    if (!list)
        return nullptr;
    return extract(list, [&] { return list->func_extractbyfunc(list->list, pred, arg); });
}

void *list_extractbyfunc_grouped(list_t *list, list_find_func_t pred, const void *arg,
                                 list_compare_func_t group)
{
    if (!list)
        return nullptr;
    if (list->func_extractbyfunc_grouped)
        return extract(list,
                       [&] { return list->func_extractbyfunc_grouped(list->list, pred, arg, group); });
    // a list without an order of its own visits every item: a refused
    // group's items are each asked and refused in turn
    struct Plain {
        list_find_func_t pred;
        const void *arg;
    } plain{pred, arg};
    return list_extractbyfunc(
        list,
        [](void *item, const void *p) {
            auto *q = (const Plain *)p;
            int answer = q->pred(item, q->arg);
            return answer == LIST_REFUSE_GROUP ? 0 : answer;
        },
        &plain);
}

pbuf_t *list_extractall(list_t *list, list_extract_func_t pred, void *arg)
{
    if (!list)
        return nullptr;
    return extract(list, [&] { return list->func_extractall(list->list, pred, arg); });
}

} // extern "C"
