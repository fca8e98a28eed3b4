/*
 * Hands out heap-allocated pthread mutexes with default attributes, so a thread that holds one
 * must not lock it again. The calls accept null: locking then reports 0, unlocking and destroying
 * do nothing, and mutex_locked does not run its function. mutex_destroy needs an unlocked mutex
 * and also frees its memory.
 */
#include "mutex.h"

#include <cstdio>
#include <cstdlib>

#include "memory.h"

namespace {

mutex_t *make_mutex()
{
    mutex_t *m = (mutex_t *)zorv_malloc(sizeof(mutex_t));
    pthread_mutex_init(&m->mutex, nullptr);
    return m;
}

} // namespace

extern "C" {

mutex_t *mutex_create2(const char *funcname)
{
    (void)funcname;
    return make_mutex();
}

mutex_t *mutex_create_spinlock2(const char *funcname)
{
    (void)funcname;
    return make_mutex();
}

void mutex_destroy(mutex_t *mutex)
{
    if (!mutex)
        return;
    pthread_mutex_destroy(&mutex->mutex);
    zorv_free(mutex);
}

int mutex_lock(mutex_t *mutex)
{
    if (!mutex)
        return 0;
    int rc = pthread_mutex_lock(&mutex->mutex);
    if (rc != 0) {
        // Going on without the lock would corrupt whatever it guards, and
        // a default mutex only fails when it is itself broken.
        printf("mutex_lock: failed, rc = %d\n", rc);
        fflush(stdout);
        abort();
    }
    return 1;
}

// Success is 0 here, as pthread returns it, while mutex_lock returns 1; a failure is passed on and
// does not abort.
int mutex_lock_long(mutex_t *mutex)
{
    if (!mutex)
        return 0;
    return pthread_mutex_lock(&mutex->mutex);
}

int mutex_trylock(mutex_t *mutex)
{
    return mutex && pthread_mutex_trylock(&mutex->mutex) == 0 ? 1 : 0;
}

void mutex_unlock(mutex_t *mutex)
{
    if (mutex)
        pthread_mutex_unlock(&mutex->mutex);
}

void mutex_locked(mutex_t *mutex, mutex_func_t func, void *arg)
{
    if (!mutex)
        return;
    mutex_lock(mutex);
    if (func)
        func(arg);
    mutex_unlock(mutex);
}

} // extern "C"
