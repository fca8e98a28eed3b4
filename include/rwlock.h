/* Read-write lock interface over one mutex: readers and writers take the
 * same mutex, so readers exclude each other as well. Holders are
 * serialised; the interface keeps the two roles apart for the callers. */
#ifndef ZORV_RWLOCK_H
#define ZORV_RWLOCK_H

#include "mutex.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct rwlockdata_t {
    mutex_t mutex;
} rwlockdata_t;

typedef struct rwlock_t {
    rwlockdata_t data;
} rwlock_t;

/* All accept NULL and then do nothing. */
rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *lock);
void rwlock_readlock(rwlock_t *lock);
void rwlock_writelock(rwlock_t *lock);
void rwlock_unlock_reader(rwlock_t *lock);
void rwlock_unlock_writer(rwlock_t *lock);

ZORV_END_DECLS

#endif
