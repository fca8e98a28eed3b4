/* The delivery-report store as the rest of the daemon sees it: one call
 * per operation, answered by the back end chosen at start-up (BACKEND_DLR)
 * or, when that back end leaves the operation out, by a neutral result
 * (0, NULL, nothing).
 *
 * dlr_db_setbackend runs once on the main thread before dlr_db_init; the
 * operations are not changed afterwards, so the calls read them unlocked. */
#ifndef ZORV_DLR_DB_H
#define ZORV_DLR_DB_H

#include <stdio.h>

#include "dlrtype.h"
#include "storage.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* One write of a record as the queue hands it to a back end: the record's
 * packed bytes under its id, or its removal. */
typedef struct dlr_db_write_t {
    const char *id;
    const char *value; /* the packed record; NULL: remove */
    size_t len;
    int flags;         /* the record's flags when the write was made */
    int rc;            /* the back end's result for this write */
} dlr_db_write_t;

/* A back end's operations; NULL for one it does not provide. */
typedef struct dlr_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(dlr_t *dlr);
    /* the matching record taken out of the index: the search state of the
     * delivery-report module, the keyword and its length (0: by address) */
    dlr_t *(*extract)(void *search, const char *keyword, int keylen);
    int (*remove)(dlr_t *dlr);
    int (*loadall)(int readonly);
    dlr_t *(*extractbyid)(const char *id);
    int (*cleanup)(void);
    int (*expire)(void);
    int (*delete_query)(void *query);
    int (*delete_for_user)(struct connectorchild_t *cc);
    int (*clear)(void);
    /* Makes the n writes in their order, setting each one's rc; without it
     * the queue hands each write to save or remove as a record of its own
     * unpacked from the bytes. */
    void (*write)(dlr_db_write_t *writes, int n);
    /* the location bits a successful save sets, and those it clears */
    int saved_flags;
    int moved_flags;
} dlr_db_ops_t;

/* BACKEND_TC or BACKEND_LEVELDB: that back end's operations (the clean-up
 * is cleared first whatever the value); anything else changes nothing. */
void dlr_db_setbackend(backend_t backend);
/* Installs a back end's operations as a whole (the tables of the setter
 * are built from these; tests install their own). */
void dlr_db_setops(const dlr_db_ops_t *ops);
void dlr_db_getops(dlr_db_ops_t *ops);

int dlr_db_init(void);
void dlr_db_shutdown(void);
/* 0 marks the record stored (DLR_FLAG_STORED) and clean (DLR_FLAG_DIRTY
 * cleared); the result is the back end's */
int dlr_db_save(dlr_t *dlr);
dlr_t *dlr_db_extract(void *search, const char *keyword, int keylen);
/* only a record marked stored reaches the back end; 0 otherwise */
int dlr_db_remove(dlr_t *dlr);
int dlr_db_loadall(int readonly);
dlr_t *dlr_db_extractbyid(const char *id);
int dlr_db_cleanup(void);
int dlr_db_expire(void);
int dlr_db_delete(void *query);
int dlr_db_delete_for_user(struct connectorchild_t *cc);
int dlr_db_clear(void);
/* 1: the records live in the daemon's own index, the store mirrors them */
int dlr_db_queue_internally(void);

/* ---- the write queue ----------------------------------------------------------------------
 *
 * The records module decides a record's writes under its busy lock and
 * makes them after giving it up: a queued write holds the record's bytes
 * as they were when it was queued, and dlr_db_commit makes every queued
 * write in one go, one commit at a time. A record's writes keep their
 * order: each carries a number that grows with every write of the caller,
 * and a write queued while one of its record with a higher number waits is
 * dropped in favour of that one (the newer state wins, the older never
 * reaches the store after it). Writes of one record that meet in the queue
 * become one: its last state.
 *
 * Lock order: the caller's lock (a record's busy lock) before the queue's own
 * lock; the commit lock is taken with neither held and holds only the
 * queue's lock inside it. Back ends are called under the commit lock. */

/* Queues the record's present state as write number version. Sets the
 * flags a successful save sets (stored, clean, the back end's location
 * bits) at once, so that the record's later removal knows where it will
 * lie. 1 when queued, 0 when the back end saves nothing. Under the
 * caller's lock that guards the record. */
int dlr_db_queue_save(dlr_t *dlr, unsigned long long version);
/* Queues the record's removal as write number version; only a record
 * marked stored reaches the back end. 1 when queued, else 0. */
int dlr_db_queue_remove(dlr_t *dlr, unsigned long long version);
/* 1 when this thread has queued writes not yet known committed */
int dlr_db_has_queued(void);
/* Commits what is queued, this thread's writes among it, and returns once
 * this thread's writes are in the store (or failed): 0, or -1 when one of
 * them failed. For each failed save of a record's newest state, failed
 * (when given) is called after the commit with the record's id, the
 * write's number and the flags it was queued with; no lock of the queue
 * is held then. Takes no lock when this thread queued nothing. */
int dlr_db_commit(void (*failed)(const char *id, unsigned long long version, int flags));

ZORV_END_DECLS

#endif
