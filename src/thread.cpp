#include "thread.h"

#include <cerrno>
#include <ctime>
#include <initializer_list>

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

// How long the shut-down waits for cancelled threads to end.
constexpr int REAP_MSECS = 2000;

pbuf_t *table = nullptr;     // owns its entries; under tablelock
mutex_t *tablelock = nullptr;
list_t *tojoin = nullptr;    // ended threads waiting to be joined
pbuf_t *cancelled = nullptr; // entries taken out of the table and cancelled; under tablelock

void entry_free(void *p)
{
    zorvthread_t *e = (zorvthread_t *)p;
    zorv_free(e->thread);
    zorv_free(e);
}

// The join list only refers to entries; the table owns them.
void not_owned(void *)
{
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void join_one(zorvthread_t *entry)
{
    if (!entry) {
        xlog(XLOG_ERROR, "zorvthread_join: thread is null\n");
        return;
    }
    xlog(XLOG_DEBUG2, "zorvthread_join: thread %p (%ld)\n", (void *)entry, (long)*entry->thread);
    int ret = pthread_join(*entry->thread, nullptr);
    int remains;
    mutex_lock(tablelock);
    if (ret == 0) {
        if (entry->flags & ZT_REMOVED)
            entry_free(entry);
        else
            pbuf_remove(table, entry);
    }
    remains = pbuf_size(table);
    mutex_unlock(tablelock);
    xlog(XLOG_DEBUG, "zorvthread_join: ret=%d %p %d remains\n", ret, (void *)entry, remains);
}

void join_finished()
{
    while (zorvthread_t *entry = (zorvthread_t *)list_extractfirst(tojoin))
        join_one(entry);
}

// Joins the cancelled threads that have ended, waiting at most msecs for
// the rest; returns how many are still running. With the table lock held
// between rounds only.
int reap_cancelled(int msecs)
{
    deadline_t until;
    deadline_init_usecs(msecs / 1000, (long)(msecs % 1000) * 1000, &until);
    for (;;) {
        int running = 0;
        mutex_lock(tablelock);
        for (pbuf_t *from : {table, cancelled}) {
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
        mutex_unlock(tablelock);
        if (running == 0 || deadline_remains(&until, nullptr) != 0)
            return running;
        sleep_ms(10);
    }
}

// The end of every thread: decides, under the table lock, who collects it.
void finish(zorvthread_t *entry, int ret)
{
    mutex_lock(tablelock);
    if (entry->flags & ZT_CANCELLED) {
        // the reaper joins it; it must stay joinable
    } else if (ret == 0) {
        // never joined: detached, so that its stack is given back
        entry->flags |= ZT_ENDED;
        pthread_detach(pthread_self());
    } else {
        entry->flags |= ZT_QUEUED;
        list_insertx(tojoin, entry);
    }
    mutex_unlock(tablelock);
}

void closing_down()
{
    xlog(XLOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", "zorvthread_worker",
         (unsigned long)pthread_self());
    dns_cleanup_thread();
}

void *worker(void *arg)
{
    zorvthread_t *entry = (zorvthread_t *)arg;
    // the creator holds this lock until the entry is in the table
    list_lock(tojoin);
    list_unlock(tojoin);
    int ret = entry->func(entry->ptr, entry);
    closing_down();
    finish(entry, ret);
    return nullptr;
}

// A thread started while there is no table: nobody knows it, so it
// cleans up after itself.
void *untracked_worker(void *arg)
{
    zorvthread_t *entry = (zorvthread_t *)arg;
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
    CreationLock() { list_lock(tojoin); }
    ~CreationLock() { list_unlock(tojoin); }
    CreationLock(const CreationLock &) = delete;
    CreationLock &operator=(const CreationLock &) = delete;
};

} // namespace

extern "C" {

void zorvthread_init(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "zorvthread_init");
    tojoin = list_create2(LISTTYPE_LL, nullptr, not_owned, "zorvthread_init");
    table = pbuf_create(256, 256, entry_free);
    cancelled = pbuf_create(8, 8, entry_free);
    tablelock = mutex_create2("zorvthread_init");
}

int zorvthread_create(zorvthread_func_t func, void *ptr)
{
    zorvthread_t *entry = (zorvthread_t *)zorv_calloc(1, sizeof(zorvthread_t));
    entry->thread = (pthread_t *)zorv_calloc(1, sizeof(pthread_t));
    entry->ptr = ptr;
    entry->func = func;
    if (!tojoin)
        xlog(XLOG_CRITICAL, "zorvthread_create: tojoin is NULL\n");
    CreationLock serialised;
    join_finished();
    if (cancelled)
        reap_cancelled(0);
    int rc = pthread_create(entry->thread, nullptr, table ? worker : untracked_worker, entry);
    if (rc != 0) {
        xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
             "zorvthread_create", zorvthread_count());
        entry_free(entry);
        return -1;
    }
    if (!table)
        return 0;
    mutex_lock(tablelock);
    pbuf_append(table, entry);
    int count = pbuf_size(table);
    mutex_unlock(tablelock);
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

void zorvthread_shutdown(void)
{
    xlog(XLOG_DEBUG, "zorvthread_shutdown: enter\n");
    join_finished();
    mutex_lock(tablelock);
    pbuf_foreach(table, zorvthread_cancel, nullptr);
    mutex_unlock(tablelock);
    join_finished();
    if (reap_cancelled(REAP_MSECS) > 0) {
        // Threads that ignore the cancellation keep their entries: freeing
        // them under a running thread would be worse than the small leak.
        mutex_lock(tablelock);
        for (pbuf_t *from : {table, cancelled}) {
            for (int i = 0; i < pbuf_size(from); i++) {
                zorvthread_t *e = (zorvthread_t *)pbuf_getat(from, i);
                if (e && (e->flags & ZT_CANCELLED)) {
                    pthread_detach(*e->thread);
                    from->ptr[i] = nullptr;
                }
            }
        }
        mutex_unlock(tablelock);
    }
    list_destroy(tojoin);
    tojoin = nullptr;
    pbuf_free(table);
    table = nullptr;
    pbuf_free(cancelled);
    cancelled = nullptr;
    mutex_destroy(tablelock);
    tablelock = nullptr;
    xlog(XLOG_DEBUG, "zorvthread_shutdown: after\n");
}

int zorvthread_cancelpthread(pthread_t thread)
{
    zorvthread_t *found = nullptr;
    mutex_lock(tablelock);
    for (int i = 0; i < pbuf_size(table); i++) {
        zorvthread_t *e = (zorvthread_t *)pbuf_getat(table, i);
        if (e && !(e->flags & (ZT_ENDED | ZT_CANCELLED)) && pthread_equal(*e->thread, thread)) {
            found = e;
            break;
        }
    }
    if (found) {
        // out of the table, but kept joinable until it is collected: a
        // queued entry may still be joined by the next creation
        pbuf_remove2(table, found, PBUF_NOFREE);
        if (found->flags & ZT_QUEUED) {
            found->flags |= ZT_REMOVED;
        } else {
            found->flags |= ZT_CANCELLED;
            pbuf_append(cancelled, found);
        }
    }
    int rc = pthread_cancel(thread);
    mutex_unlock(tablelock);
    return rc;
}

int zorvthread_count(void)
{
    mutex_lock(tablelock);
    int n = pbuf_size(table);
    mutex_unlock(tablelock);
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
