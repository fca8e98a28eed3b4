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
    /* threads between zorvcond_lock and zorvcond_unlock (waiting ones
     * included), changed and read with atomic operations: a wake-up that
     * finds none has nobody to wake (zorvcond_signal_waiting) */
    int holders;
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
/* zorvcond_signal, skipped when no thread holds the mutex or waits: a
 * thread that takes the lock later checks afresh. Only for news that the
 * waiter reads under a lock of its own or atomically (a queue entry under
 * the queue's lock), written before this call: the skipped signal leaves
 * no happens-before edge through the condition's mutex. */
int zorvcond_signal_waiting(zorvcond_t *cond);
/* The caller holds the mutex. Waits for a signal, at most msecs
 * milliseconds when msecs > 0, without limit otherwise. Returns the system
 * result: 0 when woken, ETIMEDOUT when the time ran out. */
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
