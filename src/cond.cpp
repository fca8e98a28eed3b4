#include "cond.h"

#include <cerrno>

#include "memory.h"

namespace {

constexpr long NSEC = 1000000000L;

void normalise(struct timespec *ts)
{
    if (ts->tv_nsec >= NSEC || ts->tv_nsec <= -NSEC) {
        ts->tv_sec += ts->tv_nsec / NSEC;
        ts->tv_nsec %= NSEC;
    }
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += NSEC;
        ts->tv_sec--;
    }
}

} // namespace

extern "C" {

void zorv_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

int zorv_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs)
{
    if (!cond || !mutex)
        return 0;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    timespec_add(&until, msecs / 1000, (long)(msecs % 1000) * 1000);
    // clockwait, not timedwait: the caller's condition may have been made
    // with the default (wall) clock, and the deadline must not move with it
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &until);
}

zorvcond_t *zorvcond_create(void)
{
    zorvcond_t *c = (zorvcond_t *)zorv_malloc(sizeof(zorvcond_t));
    zorv_cond_init(&c->cond);
    pthread_mutex_init(&c->mutex.mutex, nullptr);
    c->holders = 0;
    return c;
}

void zorvcond_free(zorvcond_t *cond)
{
    if (!cond)
        return;
    pthread_cond_destroy(&cond->cond);
    pthread_mutex_destroy(&cond->mutex.mutex);
    zorv_free(cond);
}

// A holder is counted before it takes the mutex and until it has let go
// of it, so a signaller that reads the count after its news finds every
// thread that might check before that news was visible.
int zorvcond_lock(zorvcond_t *cond)
{
    if (!cond)
        return 0;
    __atomic_fetch_add(&cond->holders, 1, __ATOMIC_SEQ_CST);
    return mutex_lock(&cond->mutex);
}

int zorvcond_unlock(zorvcond_t *cond)
{
    if (cond) {
        mutex_unlock(&cond->mutex);
        __atomic_fetch_sub(&cond->holders, 1, __ATOMIC_SEQ_CST);
    }
    return 0;
}

int zorvcond_signal(zorvcond_t *cond)
{
    if (!cond)
        return 0;
    mutex_lock(&cond->mutex);
    int rc = pthread_cond_signal(&cond->cond);
    mutex_unlock(&cond->mutex);
    return rc;
}

int zorvcond_signal_waiting(zorvcond_t *cond)
{
    if (!cond)
        return 0;
    // The news (written before, released by its own lock) must be ordered
    // before the read of the count: a full fence, or a holder counted just
    // after the read could still check the state from before the news.
    // Such a holder counted itself before it checks, so when the count
    // reads 0 every later check sees the news.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&cond->holders, __ATOMIC_SEQ_CST) == 0)
        return 0;
    return zorvcond_signal(cond);
}

int zorvcond_signal_locked(zorvcond_t *cond)
{
    return cond ? pthread_cond_signal(&cond->cond) : 0;
}

int zorvcond_wait(zorvcond_t *cond, int msecs)
{
    if (!cond)
        return 0;
    if (msecs > 0)
        return zorv_cond_locked_wait(&cond->cond, &cond->mutex.mutex, msecs);
    return pthread_cond_wait(&cond->cond, &cond->mutex.mutex);
}

void timespec_add(struct timespec *ts, long secs, long usecs)
{
    if (!ts)
        return;
    ts->tv_sec += secs + usecs / 1000000;
    ts->tv_nsec += (usecs % 1000000) * 1000;
    normalise(ts);
}

void timespec_diff(const struct timespec *from, const struct timespec *to,
                   struct timespec *result)
{
    if (!from || !to || !result)
        return;
    result->tv_sec = to->tv_sec - from->tv_sec;
    result->tv_nsec = to->tv_nsec - from->tv_nsec;
    normalise(result);
}

} // extern "C"
