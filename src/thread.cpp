#include "thread.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <pthread.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "deadline.h"
#include "dns.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"

namespace {

// zorvthread_t.flags
constexpr int ZT_ENDED = 0x1;     // returned 0 and detached itself
constexpr int ZT_QUEUED = 0x2;    // returned non-zero, on the join list
constexpr int ZT_CANCELLED = 0x4; // cancelled: collected by the reaper
constexpr int ZT_REMOVED = 0x8;   // taken out of the table while queued
constexpr int ZT_EXITING = 0x10;  // its worker is done with the table; only the exit remains
constexpr int ZT_LEFT = 0x20;     // left running at shut-down: its worker frees the entry

// How long the shut-down waits for cancelled threads to end.
constexpr int REAP_MSECS = 2000;

// The table with its lock and join list. Besides the module (from init to
// shut-down) every worker that the shut-down leaves running holds it, so
// that such a worker still finds the lock it ends under; the last holder
// destroys it.
struct Table {
    pbuf_t *entries = nullptr;   // owns its entries; under lock
    pbuf_t *cancelled = nullptr; // entries taken out of the table and cancelled; under lock
    mutex_t *lock = nullptr;
    list_t *tojoin = nullptr; // ended threads waiting to be joined
    int holders = 1;          // under lock
};

Table *g = nullptr;

// An entry as the module allocates it: the worker reaches its table
// through it, not through the module's pointer, which a shut-down clears.
struct Slot {
    zorvthread_t entry; // first: the entry's address is the slot's
    Table *table;
};

void entry_free(void *p)
{
    zorvthread_t *e = (zorvthread_t *)p;
    zorv_free(e->thread);
    zorv_free((Slot *)e);
}

#if defined(__SANITIZE_ADDRESS__)
// A cancelled thread's frames are unwound behind the address sanitizer's
// back: the guard bytes it marked around their locals stay marked, and its
// own clean-up at the thread's exit, which runs on that stretch of the
// stack, then reports them as a fault of ours. At exit every frame below
// this one is dead, so their marks go.
pthread_key_t g_dead_frames_key;
pthread_once_t g_dead_frames_once = PTHREAD_ONCE_INIT;

void clear_dead_frames(void *)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    uintptr_t below = (uintptr_t)__builtin_frame_address(0);
    if (rc == 0 && low && below > (uintptr_t)low && below - (uintptr_t)low <= size)
        __asan_unpoison_memory_region(low, below - (uintptr_t)low);
}

void make_dead_frames_key()
{
    pthread_key_create(&g_dead_frames_key, clear_dead_frames);
}

void clear_dead_frames_at_exit()
{
    pthread_once(&g_dead_frames_once, make_dead_frames_key);
    pthread_setspecific(g_dead_frames_key, &g_dead_frames_key);
}
#else
void clear_dead_frames_at_exit()
{
}
#endif

// The join list only refers to entries; the table owns them.
void not_owned(void *)
{
}

void table_free(Table *tb)
{
    list_destroy(tb->tojoin);
    pbuf_free(tb->entries);
    pbuf_free(tb->cancelled);
    mutex_destroy(tb->lock);
    delete tb;
}

// Lets go of the table; the last holder frees it.
void table_release(Table *tb)
{
    mutex_lock(tb->lock);
    bool last = --tb->holders == 0;
    mutex_unlock(tb->lock);
    if (last)
        table_free(tb);
}

void sleep_ms(long ms)
{
    thread_before_wait();
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void join_one(Table *tb, zorvthread_t *entry)
{
    if (!entry) {
        xlog(XLOG_ERROR, "zorvthread_join: thread is null\n");
        return;
    }
    xlog(XLOG_DEBUG2, "zorvthread_join: thread %p (%ld)\n", (void *)entry, (long)*entry->thread);
    int ret = pthread_join(*entry->thread, nullptr);
    int remains;
    mutex_lock(tb->lock);
    if (ret == 0) {
        if (entry->flags & ZT_REMOVED)
            entry_free(entry);
        else
            pbuf_remove(tb->entries, entry);
    }
    remains = pbuf_size(tb->entries);
    mutex_unlock(tb->lock);
    xlog(XLOG_DEBUG, "zorvthread_join: ret=%d %p %d remains\n", ret, (void *)entry, remains);
}

void join_finished(Table *tb)
{
    while (zorvthread_t *entry = (zorvthread_t *)list_extractfirst(tb->tojoin))
        join_one(tb, entry);
}

// Joins the cancelled threads that have ended, waiting at most msecs for
// the rest; returns how many are still running. With the table lock held
// between rounds only.
int reap_cancelled(Table *tb, int msecs)
{
    deadline_t until;
    deadline_init_usecs(msecs / 1000, (long)(msecs % 1000) * 1000, &until);
    for (;;) {
        int running = 0;
        mutex_lock(tb->lock);
        for (pbuf_t *from : {tb->entries, tb->cancelled}) {
            for (int i = 0; i < pbuf_size(from); i++) {
                zorvthread_t *e = (zorvthread_t *)pbuf_getat(from, i);
                if (!e || !(e->flags & ZT_CANCELLED))
                    continue;
                if (pthread_tryjoin_np(*e->thread, nullptr) == 0)
                    pbuf_clearat(from, i); // releases the entry
                else
                    running++;
            }
            pbuf_compress(from);
        }
        mutex_unlock(tb->lock);
        if (running == 0 || deadline_remains(&until, nullptr) != 0)
            return running;
        sleep_ms(10);
    }
}

// The shut-down's last look at the threads still running: its caller's
// own entry and the cancelled threads that outlived the reaping. Each one
// is taken out of the arrays: those about to exit go to `ending` to be
// joined, the others are detached and left to free their own entries,
// holding the table until then. Under the table lock.
void leave_running(Table *tb, std::vector<zorvthread_t *> *ending)
{
    pthread_t self = pthread_self();
    for (pbuf_t *from : {tb->entries, tb->cancelled}) {
        for (int i = 0; i < pbuf_size(from); i++) {
            zorvthread_t *e = (zorvthread_t *)pbuf_getat(from, i);
            if (!e)
                continue;
            // an ended worker's id may be the caller's by now
            bool mine = !(e->flags & (ZT_ENDED | ZT_QUEUED)) && pthread_equal(*e->thread, self);
            if (!mine && !(e->flags & ZT_CANCELLED))
                continue;
            from->ptr[i] = nullptr; // out of the array, not released
            if (!mine && (e->flags & ZT_EXITING)) {
                ending->push_back(e);
                continue;
            }
            if (!mine && pthread_tryjoin_np(*e->thread, nullptr) == 0) {
                entry_free(e); // ended since the reaper looked
                continue;
            }
            pthread_detach(*e->thread);
            e->flags |= ZT_LEFT;
            tb->holders++;
        }
        pbuf_compress(from);
    }
}

// The end of a worker that the table still knows: decides, under the
// table lock, who collects it. A worker the shut-down left running frees
// its entry itself.
void finish(Slot *slot, int ret)
{
    zorvthread_t *entry = &slot->entry;
    Table *tb = slot->table;
    mutex_lock(tb->lock);
    if (entry->flags & ZT_LEFT) {
        mutex_unlock(tb->lock);
        entry_free(entry);
        table_release(tb);
        return;
    }
    entry->flags |= ZT_EXITING;
    if (entry->flags & ZT_CANCELLED) {
        // the reaper joins it; it must stay joinable
    } else if (ret == 0) {
        // never joined: detached, so that its stack is given back
        entry->flags |= ZT_ENDED;
        pthread_detach(pthread_self());
    } else {
        entry->flags |= ZT_QUEUED;
        list_insertx(tb->tojoin, entry);
    }
    mutex_unlock(tb->lock);
}

void closing_down()
{
    xlog(XLOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", "zorvthread_worker",
         (unsigned long)pthread_self());
    dns_cleanup_thread();
}

void *worker(void *arg)
{
    Slot *slot = (Slot *)arg;
    clear_dead_frames_at_exit();
    // the creator holds this lock until the entry is in the table
    list_lock(slot->table->tojoin);
    list_unlock(slot->table->tojoin);
    int ret = slot->entry.func(slot->entry.ptr, &slot->entry);
    // what remains runs to its end: a cancellation now would only leave
    // the entry's fate undecided
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    closing_down();
    finish(slot, ret);
    return nullptr;
}

// A thread started while there is no table: nobody knows it, so it
// cleans up after itself.
void *untracked_worker(void *arg)
{
    zorvthread_t *entry = (zorvthread_t *)arg;
    clear_dead_frames_at_exit();
    entry->func(entry->ptr, entry);
    closing_down();
    pthread_detach(pthread_self());
    entry_free(entry);
    return nullptr;
}

// Holds the join list's permanent lock; also released when a creating
// thread is cancelled in the middle.
class CreationLock {
public:
    explicit CreationLock(Table *tb) : tb_(tb)
    {
        if (tb_)
            list_lock(tb_->tojoin);
    }
    ~CreationLock()
    {
        if (tb_)
            list_unlock(tb_->tojoin);
    }
    CreationLock(const CreationLock &) = delete;
    CreationLock &operator=(const CreationLock &) = delete;

private:
    Table *tb_;
};

} // namespace

extern "C" {

namespace {
thread_local void (*wait_hook)(void) = nullptr;
} // namespace

void thread_set_wait_hook(void (*hook)(void))
{
    wait_hook = hook;
}

void thread_before_wait(void)
{
    if (void (*hook)(void) = wait_hook)
        hook();
}

void zorvthread_init(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "zorvthread_init");
    Table *tb = new Table;
    tb->tojoin = list_create2(LISTTYPE_LL, nullptr, not_owned, "zorvthread_init");
    tb->entries = pbuf_create(256, 256, entry_free);
    tb->cancelled = pbuf_create(8, 8, entry_free);
    tb->lock = mutex_create2("zorvthread_init");
    g = tb;
}

int zorvthread_create(zorvthread_func_t func, void *ptr)
{
    Table *tb = g;
    Slot *slot = (Slot *)zorv_calloc(1, sizeof(Slot));
    zorvthread_t *entry = &slot->entry;
    entry->thread = (pthread_t *)zorv_calloc(1, sizeof(pthread_t));
    entry->ptr = ptr;
    entry->func = func;
    slot->table = tb;
    if (!tb)
        xlog(XLOG_CRITICAL, "zorvthread_create: tojoin is NULL\n");
    CreationLock serialised(tb);
    if (tb) {
        join_finished(tb);
        reap_cancelled(tb, 0);
    }
    int rc = pthread_create(entry->thread, nullptr, tb ? worker : untracked_worker, slot);
    if (rc != 0) {
        xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
             "zorvthread_create", zorvthread_count());
        entry_free(entry);
        return -1;
    }
    if (!tb)
        return 0;
    mutex_lock(tb->lock);
    pbuf_append(tb->entries, entry);
    int count = pbuf_size(tb->entries);
    mutex_unlock(tb->lock);
    xlog(XLOG_DEBUG2, "%s: created thread %d: %p (%ld)\n", "zorvthread_create", count,
         (void *)entry, (long)*entry->thread);
    return 0;
}

void zorvthread_cancel(void *entry, void *arg)
{
    (void)arg;
    zorvthread_t *e = (zorvthread_t *)entry;
    // a detached thread that has ended may have lent its id to another
    if (!e || (e->flags & (ZT_ENDED | ZT_CANCELLED)))
        return;
    if (pthread_equal(*e->thread, pthread_self()))
        return;
    pthread_cancel(*e->thread);
    e->flags |= ZT_CANCELLED;
}

// The caller may itself be a thread of the table (the control thread that
// ends the process): its entry is not freed under it but left to its
// worker, like those of threads that ignore the cancellation. Such
// workers keep the lock and the join list alive until the last of them
// ends; the module lets go of them here.
void zorvthread_shutdown(void)
{
    xlog(XLOG_DEBUG, "zorvthread_shutdown: enter\n");
    Table *tb = g;
    if (tb) {
        join_finished(tb);
        mutex_lock(tb->lock);
        pbuf_foreach(tb->entries, zorvthread_cancel, nullptr);
        mutex_unlock(tb->lock);
        join_finished(tb);
        reap_cancelled(tb, REAP_MSECS);

        std::vector<zorvthread_t *> ending;
        mutex_lock(tb->lock);
        leave_running(tb, &ending);
        mutex_unlock(tb->lock);
        for (zorvthread_t *e : ending) {
            pthread_join(*e->thread, nullptr);
            entry_free(e);
        }

        g = nullptr;
        mutex_lock(tb->lock);
        pbuf_free(tb->entries); // the ended workers' entries
        tb->entries = nullptr;
        pbuf_free(tb->cancelled);
        tb->cancelled = nullptr;
        mutex_unlock(tb->lock);
        table_release(tb);
    }
    xlog(XLOG_DEBUG, "zorvthread_shutdown: after\n");
}

// Only a thread found in the table is cancelled: the id of a worker that
// ended and detached itself may belong to another thread by now.
int zorvthread_cancelpthread(pthread_t thread)
{
    Table *tb = g;
    if (!tb)
        return ESRCH;
    zorvthread_t *found = nullptr;
    mutex_lock(tb->lock);
    for (int i = 0; i < pbuf_size(tb->entries); i++) {
        zorvthread_t *e = (zorvthread_t *)pbuf_getat(tb->entries, i);
        if (e && !(e->flags & (ZT_ENDED | ZT_CANCELLED)) && pthread_equal(*e->thread, thread)) {
            found = e;
            break;
        }
    }
    int rc = ESRCH;
    if (found) {
        // out of the table, but kept joinable until it is collected: a
        // queued entry may still be joined by the next creation
        pbuf_remove2(tb->entries, found, PBUF_NOFREE);
        if (found->flags & ZT_QUEUED) {
            found->flags |= ZT_REMOVED;
        } else {
            found->flags |= ZT_CANCELLED;
            pbuf_append(tb->cancelled, found);
        }
        rc = pthread_cancel(thread);
    }
    mutex_unlock(tb->lock);
    return rc;
}

int zorvthread_count(void)
{
    Table *tb = g;
    if (!tb)
        return 0;
    mutex_lock(tb->lock);
    int n = pbuf_size(tb->entries);
    mutex_unlock(tb->lock);
    return n;
}

void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list)
{
    if (state) {
        mutex_lock(lock);
        *state |= ZORVTHREADSTATE_STOP;
        mutex_unlock(lock);
    }
    list_wakeup(list);
}

int thread_wait_for_one(mutex_t *lock, thread_state_t *state)
{
    int tries = 0;
    for (int round = 0; round < 100 && state; round++) {
        sleep_ms(100);
        mutex_lock(lock);
        int s = *state;
        mutex_unlock(lock);
        // the stop bit is ignored: a worker that was already dead when it
        // was asked to stop still carries it
        if ((s & ~ZORVTHREADSTATE_STOP) == ZORVTHREADSTATE_DEAD)
            break;
        xlog(XLOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n",
             "thread_wait_for_one", s, s);
        tries++;
    }
    xlog(XLOG_DEBUG2, "%s: exit after %d tries\n", "thread_wait_for_one", tries);
    return tries;
}

int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list)
{
    thread_signal_one(lock, state, list);
    return thread_wait_for_one(lock, state);
}

} // extern "C"
