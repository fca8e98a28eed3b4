/* The thread table and the stop protocol.
 *
 * Every thread of the system is started through zorvthread_create and
 * registered in the table. A worker that returns non-zero is queued for
 * joining and joined by the next zorvthread_create or by the shut-down; a
 * worker that returns 0 is never joined: it detaches itself, and its entry
 * stays in the table until the shut-down. The shut-down cancels the threads
 * still running and collects them. A thread that ignores the cancellation
 * for about 2 s, and the shut-down's caller when it is a thread of the
 * table, are left running: their workers free their own entries when they
 * end, and the table's lock and join list live on until the last of them
 * has.
 *
 * Lock order: the join list's permanent lock, then the table lock, then
 * the join list's per-operation lock. No lock of the table is held across
 * a call that can block.
 *
 * Stop protocol for a worker with a state word: the stopper or-s
 * ZORVTHREADSTATE_STOP into the word under the worker's lock and wakes the
 * list the worker waits on; the worker stores exactly ZORVTHREADSTATE_DEAD
 * under the same lock when it has finished. */
#ifndef ZORV_THREAD_H
#define ZORV_THREAD_H

#include <pthread.h>
#include "listtype.h"
#include "mutex.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct zorvthread_t zorvthread_t;

/* The worker function; its result decides whether the thread is joined. */
typedef int (*zorvthread_func_t)(void *ptr, zorvthread_t *entry);

struct zorvthread_t {
    pthread_t *thread; /* owned */
    void *ptr;         /* argument of func */
    zorvthread_func_t func;
    int flags; /* the table's own bookkeeping, under the table lock */
};

/* Values of a worker's state word (thread_state_t). The owners give the
 * meaning of each state; the stop bit is or-ed into the word. */
enum {
    ZORVTHREADSTATE_NULL = 0,
    ZORVTHREADSTATE_CONNECTED = 1,
    ZORVTHREADSTATE_IDLE = 2,
    ZORVTHREADSTATE_ERROR = 3,
    ZORVTHREADSTATE_DEAD = 4, /* stored exactly, which clears the stop bit */
    ZORVTHREADSTATE_BOUND = 8,
    ZORVTHREADSTATE_LAST = 9,
};
#define ZORVTHREADSTATE_STOP 0x40

/* An int so that the stop bit can be or-ed in. */
typedef int thread_state_t;

/* Creates the table, its lock and the join list (which needs the list type
 * LISTTYPE_LL registered). Once, before any thread is created. */
void zorvthread_init(void);
/* Starts a thread running func(ptr, entry). 0 on success, -1 (logged) when
 * the system refused the thread. */
int zorvthread_create(zorvthread_func_t func, void *ptr);
/* Joins the ended threads, cancels the running ones and collects them,
 * then frees the table (see above for the threads left running). May be
 * called from a thread of the table. */
void zorvthread_shutdown(void);
/* Removes the thread's entry from the table and cancels the thread; the
 * thread is collected by a later zorvthread_create or the shut-down.
 * Returns the cancel result; ESRCH, cancelling nothing, when the thread is
 * not a running thread of the table (the id of a worker that has ended and
 * detached itself may belong to another thread by now). */
int zorvthread_cancelpthread(pthread_t thread);
/* Table walker of the shut-down: cancels one entry's thread. Called with
 * the table lock held. */
void zorvthread_cancel(void *entry, void *arg);
/* Number of entries in the table. */
int zorvthread_count(void);

/* A thread may name a function to run before it next waits (a sleep, or
 * a poll with a time-out): what it holds back for others is let go then.
 * The function is the calling thread's own; NULL removes it. */
void thread_set_wait_hook(void (*hook)(void));
/* Runs the calling thread's wait hook, if it has one. */
void thread_before_wait(void);
/* Sets the stop bit under lock and wakes every waiter of list. */
void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list);
/* Waits up to 100 rounds of 100 ms for the worker to be DEAD; returns the
 * number of rounds that did not find it dead (0..100). */
int thread_wait_for_one(mutex_t *lock, thread_state_t *state);
/* thread_signal_one, then thread_wait_for_one. */
int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list);

ZORV_END_DECLS

#ifdef __cplusplus
namespace zorv {
// Holds thread cancellation off for a scope: a stretch that holds a lock
// and may reach a cancellation point (a write, a sleep, fopen) runs inside
// one, so that a cancelled thread leaves no lock behind; a pending
// cancellation acts at the thread's next cancellation point outside.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};
} // namespace zorv
#endif

#endif
