/*
 * Offers a reader/writer lock interface on top of one plain mutex. Readers and writers take the
 * same mutex, so readers also exclude one another. A null lock is accepted everywhere, but then
 * nothing is locked.
 */
#include "rwlock.h"

#include "memory.h"

extern "C" {

rwlock_t *rwlock_create(void)
{
    rwlock_t *l = (rwlock_t *)zorv_malloc(sizeof(rwlock_t));
    pthread_mutex_init(&l->data.mutex.mutex, nullptr);
    return l;
}

void rwlock_free(rwlock_t *lock)
{
    if (!lock)
        return;
    pthread_mutex_destroy(&lock->data.mutex.mutex);
    zorv_free(lock);
}

void rwlock_readlock(rwlock_t *lock)
{
    if (lock)
        mutex_lock(&lock->data.mutex);
}

void rwlock_writelock(rwlock_t *lock)
{
    if (lock)
        mutex_lock(&lock->data.mutex);
}

void rwlock_unlock_reader(rwlock_t *lock)
{
    if (lock)
        mutex_unlock(&lock->data.mutex);
}

void rwlock_unlock_writer(rwlock_t *lock)
{
    if (lock)
        mutex_unlock(&lock->data.mutex);
}

} // extern "C"
