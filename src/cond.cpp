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

unsigned *news_of(zorvcond_t *c)
{
    return c->shared_news ? c->shared_news : &c->news;
}

// counts a thread in zorvcond_wait for as long as it is there
struct Waiting {
    zorvcond_t *cond;
    explicit Waiting(zorvcond_t *c) : cond(c)
    {
        __atomic_add_fetch(&cond->waiters, 1, __ATOMIC_SEQ_CST);
    }
    ~Waiting() { __atomic_sub_fetch(&cond->waiters, 1, __ATOMIC_SEQ_CST); }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;
};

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
    c->news = 0;
    c->waiters = 0;
    c->shared_news = nullptr;
    c->seen = 0;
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

// The holder notes the news count before it checks what it waits for:
// news counted after this is either seen by that check or cuts its wait.
int zorvcond_lock(zorvcond_t *cond)
{
    if (!cond)
        return 0;
    int rc = mutex_lock(&cond->mutex);
    cond->seen = __atomic_load_n(news_of(cond), __ATOMIC_SEQ_CST);
    return rc;
}

int zorvcond_unlock(zorvcond_t *cond)
{
    if (cond)
        mutex_unlock(&cond->mutex);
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
    zorvcond_count_news(news_of(cond));
    return zorvcond_signal_counted(cond, news_of(cond));
}

void zorvcond_share_news(zorvcond_t *cond, unsigned *counter)
{
    if (cond)
        cond->shared_news = counter;
}

void zorvcond_count_news(unsigned *counter)
{
    if (counter)
        __atomic_add_fetch(counter, 1u, __ATOMIC_SEQ_CST);
}

int zorvcond_signal_counted(zorvcond_t *cond, const unsigned *counter)
{
    if (!cond)
        return 0;
    // An event count: the news (written before, released by its own lock)
    // is counted, then the waiters are read. A thread about to wait counts
    // itself and then compares the news count with the one it saw before
    // its check, both in one total order with these two steps: either it
    // finds the count moved and does not wait, or this finds it counted
    // and signals it under the mutex, which it lets go only inside the
    // wait. A holder that is not about to wait is left alone: it checks
    // after its count (or sees this news on its next wait).
    if (news_of(cond) != counter)
        zorvcond_count_news(news_of(cond));
    if (__atomic_load_n(&cond->waiters, __ATOMIC_SEQ_CST) == 0)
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
    int rc = 0;
    {
        // uncounted again also when the thread is cancelled in the wait
        Waiting waiting(cond);
        // news since the holder's check: what it waits for may have come
        if (__atomic_load_n(news_of(cond), __ATOMIC_SEQ_CST) == cond->seen) {
            if (msecs > 0)
                rc = zorv_cond_locked_wait(&cond->cond, &cond->mutex.mutex, msecs);
            else
                rc = pthread_cond_wait(&cond->cond, &cond->mutex.mutex);
        }
    }
    cond->seen = __atomic_load_n(news_of(cond), __ATOMIC_SEQ_CST);
    return rc;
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
