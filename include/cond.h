/* Condition variable with its own mutex, and millisecond waits.
 *
 * Waits take "milliseconds from now" but are measured on the monotonic
 * clock, so setting the system clock neither stalls nor hurries a waiting
 * thread. */
#ifndef ZORV_COND_H
#define ZORV_COND_H

#include <pthread.h>
#include <time.h>
#include "mutex.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct zorvcond_t {
    pthread_cond_t cond;
    mutex_t mutex; /* the condition's own mutex; waits are made holding it */
    /* For zorvcond_signal_waiting, both changed and read with atomic
     * operations: news counts the signals published without the mutex (in
     * shared_news instead when set), waiters the threads inside
     * zorvcond_wait. */
    unsigned news;
    int waiters;
    unsigned *shared_news;
    /* the news count the mutex's holder has seen: read when it took the
     * mutex and again when a wait returned; under the mutex */
    unsigned seen;
} zorvcond_t;

/* All of these accept NULL and then do nothing and return 0. */
zorvcond_t *zorvcond_create(void);
void zorvcond_free(zorvcond_t *cond);
/* 1 when locked (as mutex_lock) */
int zorvcond_lock(zorvcond_t *cond);
int zorvcond_unlock(zorvcond_t *cond);
/* takes the mutex, signals one waiter, releases the mutex */
int zorvcond_signal(zorvcond_t *cond);
/* signals one waiter; the caller holds the mutex */
int zorvcond_signal_locked(zorvcond_t *cond);
/* zorvcond_signal, without the mutex unless a thread waits: the news is
 * counted, and a thread that took the mutex (or returned from a wait)
 * before the count and then calls zorvcond_wait returns at once instead
 * of waiting, as if signalled; a thread that takes the mutex later checks
 * afresh. Only for news that the waiter reads under a lock of its own or
 * atomically (a queue entry under the queue's lock), written before this
 * call: the skipped signal leaves no happens-before edge through the
 * condition's mutex. */
int zorvcond_signal_waiting(zorvcond_t *cond);
/* Lets the condition count its news in a counter shared with others (the
 * instances of one connector), so that one count serves a wake-up of them
 * all (zorvcond_signal_counted). Set before the condition is used; the
 * counter outlives it. */
void zorvcond_share_news(zorvcond_t *cond, unsigned *counter);
/* Counts news in a shared counter, after the news was written. */
void zorvcond_count_news(unsigned *counter);
/* zorvcond_signal_waiting for news already counted in counter: when the
 * condition counts in that counter only the waiters are read, else its
 * own count is raised first. */
int zorvcond_signal_counted(zorvcond_t *cond, const unsigned *counter);
/* The caller holds the mutex. Waits for a signal, at most msecs
 * milliseconds when msecs > 0, without limit otherwise. Returns the system
 * result: 0 when woken (or when news came through zorvcond_signal_waiting
 * since the caller took the mutex or last returned from a wait),
 * ETIMEDOUT when the time ran out. */
int zorvcond_wait(zorvcond_t *cond, int msecs);

/* Timed wait on any condition and mutex pair (the caller holds the mutex)
 * until msecs milliseconds from now, measured on the monotonic clock
 * whatever clock the condition was created with. Returns the system
 * result. As with the system waits, a thread cancelled in the wait holds
 * the mutex again when its cleanup handlers run. */
int zorv_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs);
/* Initialises a condition variable whose timed waits use the monotonic
 * clock (for conditions embedded in other objects). */
void zorv_cond_init(pthread_cond_t *cond);

/* ts += secs seconds + usecs microseconds, nanoseconds kept below 1 s */
void timespec_add(struct timespec *ts, long secs, long usecs);
/* result := to - from, nanoseconds kept in [0, 1 s) */
void timespec_diff(const struct timespec *from, const struct timespec *to,
                   struct timespec *result);

ZORV_END_DECLS

#endif
