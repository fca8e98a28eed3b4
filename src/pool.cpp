#include "pool.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "log.h"
#include "memory.h"
#include "profilingtype.h"
#include "tree.h"
#include "util.h"
#include "vbuf.h"

// The daemon's profiling times slow fetches; programs linked without it
// simply do not measure.
extern "C" {
void profiling_start(profiling_t *record) __attribute__((weak));
void profiling_complete(profiling_t *record, const char *text) __attribute__((weak));
}

namespace {

// One waiting caller. The record lives on the waiter's stack and is in the
// pool's waiting list only while the waiter is inside pool_fetch; whoever
// takes it out of the list (a release, the pool's close, or the waiter
// itself) does so under the pool's lock, so no write ever goes to a pipe
// whose reader has gone.
struct waiter_t {
    int wfd;   // write end of the waiter's pipe, -1 once used
    bool woken;
};

// The registry of named pools; its lock comes before a pool's lock.
mutex_t g_reglock_storage = {PTHREAD_MUTEX_INITIALIZER};
mutex_t *const g_reglock = &g_reglock_storage;
tree_t *g_registry;

const int ROUND_MS = 1000;

void destroy_resource(pool_t *pool, void *resource)
{
    if (pool->destructor)
        pool->destructor(resource);
    else
        zorv_free(resource);
}

// Wakes the longest-waiting caller, if any. Lock held.
void wake_first(pool_t *pool)
{
    waiter_t *w = (waiter_t *)pbuf_extractfirst(pool->waiting);
    if (!w)
        return;
    char byte = 0;
    ssize_t rc;
    do
        rc = write(w->wfd, &byte, 1);
    while (rc < 0 && errno == EINTR);
    close(w->wfd);
    w->wfd = -1;
    w->woken = true;
}

// A pending signal has reached every resource once all are back. Lock held.
void settle_signal(pool_t *pool)
{
    if (pool->signal_func && pbuf_size(pool->available) >= pool->size) {
        xlog(XLOG_DEBUG2, "%s: last resource signalled\n", "pool_release");
        pool->signal_func = nullptr;
        pool->signal_arg = nullptr;
    }
}

// A closed pool is freed once no caller is inside it and nothing is out.
// Lock held.
bool unreferenced(const pool_t *pool)
{
    return pool->closed && pool->fetchers == 0 && pool->size <= 0;
}

void pool_free_now(pool_t *pool)
{
    mutex_destroy(pool->lock);
    pbuf_free(pool->available);
    pbuf_free(pool->waiting);
    vbuf_destroy(pool->name);
    zorv_free(pool);
}

// Holds a pool's lock for one call, and gives it back also when the thread
// is cancelled while holding it: a creator, destructor or signal function
// may reach a cancellation point, and so may a log line. Letting go frees
// a closed pool that nothing refers to any more: the one holder that finds
// it so under the lock does.
class PoolLock {
public:
    explicit PoolLock(pool_t *pool) : pool_(pool) { lock(); }
    ~PoolLock()
    {
        if (!held_)
            return;
        bool gone = unreferenced(pool_);
        mutex_unlock(pool_->lock);
        if (gone)
            pool_free_now(pool_);
    }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
    void lock()
    {
        mutex_lock(pool_->lock);
        held_ = true;
    }
    void unlock()
    {
        held_ = false;
        mutex_unlock(pool_->lock);
    }
    bool held() const { return held_; }

private:
    pool_t *pool_;
    bool held_ = false;
};

// Takes a pool out of service: destroys what is available, wakes every
// waiter (each then finds the maximum at 0 and gives up), and frees the
// pool unless resources are out or callers are inside it; the last of
// those frees it then.
void pool_close(pool_t *pool)
{
    PoolLock lock(pool);
    pool->closed = 1;
    pool->maxsize = 0;
    pool->signal_func = nullptr;
    pool->signal_arg = nullptr;
    void *r;
    while ((r = pbuf_extractlast(pool->available)) != nullptr) {
        destroy_resource(pool, r);
        pool->size--;
    }
    while (pbuf_size(pool->waiting) > 0) {
        waiter_t *w = (waiter_t *)pbuf_extractfirst(pool->waiting);
        if (!w)
            continue;
        close(w->wfd);
        w->wfd = -1;
        w->woken = true;
    }
}

void registry_close_one(void *value, void *arg)
{
    ZORV_UNUSED(arg);
    pool_close((pool_t *)value);
}

int make_pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC);
}

// Waits up to ms for the pipe; true when it became readable or failed.
bool wait_pipe(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, ms);
    if (rc < 0)
        return errno != EINTR;
    return rc > 0;
}

// Milliseconds of the next wait: a round, cut to what the deadline leaves.
int round_ms(const deadline_t *deadline)
{
    if (!deadline)
        return ROUND_MS;
    timeval left;
    if (deadline_remains(deadline, &left) != 0)
        return 0;
    long ms = left.tv_sec * 1000 + (left.tv_usec + 999) / 1000;
    return ms < ROUND_MS ? (int)ms : ROUND_MS;
}

bool give_up(zorv_func_stop_t stopfunc, const void *obj, const deadline_t *deadline)
{
    if (stopfunc && stopfunc(obj))
        return true;
    return deadline && deadline_remains(deadline, nullptr) != 0;
}

// One caller inside pool_fetch2, counted in the pool's fetchers, with its
// wake-up pipe while it waits. Its end, by return or by cancellation in a
// wait, the creator or a log line, takes its record out of the waiting
// list and closes its pipe, so that no release writes to a pipe or a
// record that is gone; hands on a wake-up it took, and a resource it could
// not hand over, to the next waiter; and gives the lock back.
class Fetch {
public:
    explicit Fetch(pool_t *pool) : pool_(pool), lock_(pool) { pool_->fetchers++; }
    ~Fetch();
    Fetch(const Fetch &) = delete;
    Fetch &operator=(const Fetch &) = delete;
    void *run(zorv_func_stop_t stopfunc, const void *obj, const deadline_t *deadline);

private:
    bool enlist();
    void leave();
    bool pause(zorv_func_stop_t stopfunc, const void *obj, const deadline_t *deadline);

    pool_t *pool_;
    PoolLock lock_;
    waiter_t me_{-1, false};
    int rfd_ = -1;
    bool consumed_wakeup_ = false;
    void *resource_ = nullptr;
    bool handed_ = false; // resource_ went to the caller
};

Fetch::~Fetch()
{
    // the clean-up itself must not be cut short by a cancellation
    int oldstate;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    if (!lock_.held())
        lock_.lock();
    leave();
    if (resource_ && !handed_) {
        pbuf_append(pool_->available, resource_);
        resource_ = nullptr;
        consumed_wakeup_ = true;
    }
    // A wake-up meant for a waiter that leaves empty-handed goes on to the
    // next one, so that a returned resource is not left lying while
    // others wait.
    if (!resource_ && consumed_wakeup_ && pbuf_size(pool_->available) > 0)
        wake_first(pool_);
    pool_->fetchers--;
    pthread_setcancelstate(oldstate, nullptr);
    // lock_ goes next: it lets go and frees a closed pool left unreferenced
}

// Makes the wake-up pipe and joins the waiting list, once per wait; false
// when no pipe can be made.
bool Fetch::enlist()
{
    if (rfd_ >= 0)
        return true;
    int fds[2];
    if (make_pipe(fds) != 0)
        return false;
    rfd_ = fds[0];
    me_ = {fds[1], false};
    pbuf_append(pool_->waiting, &me_);
    return true;
}

// Ends a wait: the record is still listed unless a release (which woke it)
// or the close took it out. A later wait makes a new pipe.
void Fetch::leave()
{
    if (rfd_ < 0)
        return;
    if (me_.woken)
        consumed_wakeup_ = true;
    else
        pbuf_remove(pool_->waiting, &me_);
    if (me_.wfd >= 0)
        close(me_.wfd);
    me_.wfd = -1;
    close(rfd_);
    rfd_ = -1;
}

// Sits out one round without the pool's lock; true when the caller gives up.
bool Fetch::pause(zorv_func_stop_t stopfunc, const void *obj, const deadline_t *deadline)
{
    lock_.unlock();
    xpause((unsigned)round_ms(deadline));
    bool stop = give_up(stopfunc, obj, deadline);
    lock_.lock();
    return stop;
}

void *Fetch::run(zorv_func_stop_t stopfunc, const void *obj, const deadline_t *deadline)
{
    static const char fn[] = "pool_fetch";
    for (;;) {
        if (pool_->signal_func) {
            xlog(XLOG_DEBUG2, "%s: busy signalling resources, waiting a while\n", fn);
            if (pause(stopfunc, obj, deadline))
                break;
            continue;
        }
        resource_ = pbuf_extractlast(pool_->available);
        if (resource_ || pool_->maxsize <= 0)
            break;
        if (pool_->size >= pool_->maxsize) {
            if (!enlist())
                break;
            lock_.unlock();
            bool ready = wait_pipe(rfd_, round_ms(deadline));
            bool stop = give_up(stopfunc, obj, deadline);
            lock_.lock();
            if (ready) // woken, or the poll failed
                leave();
            if (stop)
                break;
            continue;
        }
        resource_ = pool_->creator ? pool_->creator(pool_->create_arg) : nullptr;
        if (resource_) {
            pool_->size++;
            xlog(XLOG_DEBUG, "%s: created new resource %p (%d of %d)\n", fn, resource_,
                 pool_->size, pool_->maxsize);
            break;
        }
        xlog(XLOG_WARNING, "%s: resource couldn't be created, waiting a while\n", fn);
        if (pause(stopfunc, obj, deadline))
            break;
    }
    handed_ = true;
    return resource_;
}

} // namespace

extern "C" {

pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator,
                    void *create_arg, resource_destructor_t destructor)
{
    pool_t *pool = (pool_t *)zorv_calloc(1, sizeof *pool);
    pool->maxsize = maxsize;
    pool->lock = mutex_create2("pool_create");
    pool->available = pbuf_create(8, 0, PBUF_NOFREE);
    pool->waiting = pbuf_create(8, 0, PBUF_NOFREE);
    pool->creator = creator;
    pool->create_arg = create_arg;
    pool->destructor = destructor;
    pool->name = vbuf_create(32, 0);
    if (name && *name) {
        vbuf_append(pool->name, name);
    } else {
        char text[17];
        snprintf(text, sizeof text, "%016" PRIXPTR, (uintptr_t)pool);
        vbuf_append(pool->name, text);
    }
    mutex_lock(g_reglock);
    if (!g_registry)
        g_registry = tree_create(TREE_NOFREE);
    pool_t *old = (pool_t *)tree_getvalue(g_registry, pool->name);
    tree_setvalue(g_registry, pool->name, pool);
    if (old)
        pool_close(old);
    mutex_unlock(g_reglock);
    return pool;
}

void *pool_fetch(pool_t *pool)
{
    return pool_fetch2(pool, nullptr, nullptr, nullptr);
}

void *pool_fetch2(pool_t *pool, zorv_func_stop_t stopfunc, const void *obj,
                  const deadline_t *deadline)
{
    if (!pool)
        return nullptr;
    static const char fn[] = "pool_fetch";
    profiling_t prof{};
    // the name never changes; it is copied now because the pool may be
    // freed by someone else as soon as this call has left it
    xlog(XLOG_DEBUG2, "%s: enter for pool `%s'\n", fn, vbuf_tostring(pool->name));
    std::string proftext; // freed also when the caller is cancelled in the fetch
    if (profiling_complete)
        proftext = std::string("fetch from pool ") + vbuf_tostring(pool->name);
    if (profiling_start)
        profiling_start(&prof);

    void *resource;
    {
        Fetch fetch(pool);
        resource = fetch.run(stopfunc, obj, deadline);
    } // the pool may be gone from here on

    xlog(XLOG_DEBUG, "%s: return %p\n", fn, resource);
    if (profiling_complete)
        profiling_complete(&prof, proftext.c_str());
    return resource;
}

void *pool_fetch_prefer(pool_t *pool, void *preferred)
{
    if (!pool)
        return nullptr;
    if (preferred) {
        void *found = nullptr;
        mutex_lock(pool->lock);
        // a closed or signalling pool takes the full path
        if (!pool->closed && !pool->signal_func) {
            for (int i = pbuf_size(pool->available) - 1; i >= 0; i--)
                if (pbuf_getat(pool->available, i) == preferred) {
                    found = preferred;
                    pbuf_remove(pool->available, preferred);
                    break;
                }
        }
        mutex_unlock(pool->lock);
        if (found) {
            xlog(XLOG_DEBUG, "%s: return %p\n", "pool_fetch", found);
            return found;
        }
    }
    return pool_fetch2(pool, nullptr, nullptr, nullptr);
}

void pool_release(pool_t *pool, void *resource)
{
    if (!pool || !resource)
        return;
    static const char fn[] = "pool_release";
    xlog(XLOG_DEBUG2, "%s: enter, returning %p\n", fn, resource);
    PoolLock lock(pool);
    if (pool->closed || pool->size > pool->maxsize) {
        xlog(XLOG_DEBUG2, "%s: using %d resources with max at %d, destroying one\n", fn,
             pool->size, pool->maxsize);
        destroy_resource(pool, resource);
        pool->size--;
        // a signal waiting only for this one would otherwise stay forever
        settle_signal(pool);
    } else {
        pbuf_append(pool->available, resource);
        if (pool->signal_func) {
            pool->signal_func(resource, pool->signal_arg);
            settle_signal(pool);
        }
        xlog(XLOG_DEBUG2, "%s: now there are %d resources available\n", fn,
             pbuf_size(pool->available));
        wake_first(pool);
    }
}

void pool_kill(pool_t *pool, void *resource)
{
    if (!pool || !resource)
        return;
    xlog(XLOG_DEBUG, "%s: enter for resource %p\n", "pool_kill", resource);
    PoolLock lock(pool);
    destroy_resource(pool, resource);
    pool->size--;
    settle_signal(pool);
}

void pool_resize(pool_t *pool, int newsize)
{
    if (!pool)
        return;
    mutex_lock(pool->lock);
    if (!pool->closed)
        pool->maxsize = newsize;
    mutex_unlock(pool->lock);
}

void pool_signal(pool_t *pool, resource_signal_t func, void *arg)
{
    if (!pool || !func)
        return;
    PoolLock lock(pool);
    int n = pbuf_size(pool->available);
    for (int i = 0; i < n; i++)
        func(pbuf_getat(pool->available, i), arg);
    xlog(XLOG_DEBUG2, "%s: signalled %d of %d resources\n", "pool_signal", n, pool->size);
    if (n < pool->size && !pool->closed) {
        pool->signal_func = func;
        pool->signal_arg = arg;
    }
}

int pool_size(pool_t *pool)
{
    if (!pool)
        return 0;
    mutex_lock(pool->lock);
    int n = pool->size;
    mutex_unlock(pool->lock);
    return n;
}

int pool_size_locked(pool_t *pool)
{
    return pool ? pool->size : 0;
}

void pool_clear(pool_t *pool)
{
    if (!pool)
        return;
    static const char fn[] = "pool_clear";
    xlog(XLOG_DEBUG2, "%s: clearing pool at %p\n", fn, (void *)pool);
    pool_resize(pool, 0);
    while (pool_size(pool) > 0) {
        void *r = pool_fetch(pool);
        if (!r) {
            xlog(XLOG_DEBUG2, "%s: clearing pool at %p has size %d but no available resources\n",
                 fn, (void *)pool, pool_size(pool));
            break;
        }
        pool_release(pool, r);
    }
}

void pools_remove(const char *name)
{
    if (!name || !*name)
        return;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    mutex_lock(g_reglock);
    pool_t *pool = (pool_t *)tree_getvalue(g_registry, &key);
    if (pool) {
        tree_remove(g_registry, &key, nullptr);
        pool_close(pool);
    }
    mutex_unlock(g_reglock);
    vbuf_freeptr(&key);
}

void pools_shutdown(void)
{
    mutex_lock(g_reglock);
    tree_t *reg = g_registry;
    g_registry = nullptr;
    xlog(XLOG_DEBUG2, "%s: enter for %d pools\n", "pools_shutdown", reg ? tree_count(reg) : 0);
    if (reg) {
        tree_foreach(reg, registry_close_one, nullptr);
        tree_free(reg);
    }
    mutex_unlock(g_reglock);
}

} // extern "C"
