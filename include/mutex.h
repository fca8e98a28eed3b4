/* Mutex wrapper used by every lock of the system.
 *
 * A mutex_t is a plain mutex with default attributes: not recursive and
 * without error checking. Locking can only fail on a programming error
 * (a destroyed or corrupted mutex), so mutex_lock ends the process with a
 * message rather than let the caller run on without the lock. */
#ifndef ZORV_MUTEX_H
#define ZORV_MUTEX_H

#include <pthread.h>
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct mutex_t {
    pthread_mutex_t mutex;
} mutex_t;

typedef void (*mutex_func_t)(void *arg);

/* funcname labels the creator for debugging; it is not used. */
mutex_t *mutex_create2(const char *funcname);
/* The variant meant for short critical sections; the same plain mutex. */
mutex_t *mutex_create_spinlock2(const char *funcname);
void mutex_destroy(mutex_t *mutex);
/* 1 when locked, 0 for NULL. A failure aborts the process after printing
 * "mutex_lock: failed, rc = %d" to standard output. */
int mutex_lock(mutex_t *mutex);
/* The system result (0 = locked); 0 for NULL. The caller handles failure. */
int mutex_lock_long(mutex_t *mutex);
/* 1 when locked now, 0 when another thread holds it (or for NULL); never
 * waits. */
int mutex_trylock(mutex_t *mutex);
void mutex_unlock(mutex_t *mutex);
/* Runs func(arg) with the mutex held; nothing for a NULL mutex, only the
 * lock and unlock for a NULL function. */
void mutex_locked(mutex_t *mutex, mutex_func_t func, void *arg);

ZORV_END_DECLS

#endif
