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

ZORV_END_DECLS

#endif
