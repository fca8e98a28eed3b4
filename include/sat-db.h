/* The reply-address store as the pools see it: one operation table filled
 * once at start-up for the chosen back end (BACKEND_SAT), and the per-pool
 * index that every back end shares (lists per destination key, the
 * look-up maps, the expiry lists, the choice of a free pool address).
 *
 * sat_db_setbackend runs on the main thread before the pools exist; the
 * dispatchers read the table unlocked afterwards. */
#ifndef ZORV_SAT_DB_H
#define ZORV_SAT_DB_H

#include <stdio.h>
#include <time.h>

#include "sat.h"
#include "storage.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The bindings of one pool for one destination key. */
typedef struct satlist_t {
    int current;          /* where the next free-address search starts */
    satpool_t *pool;      /* not owned */
    vbuf_t destaddr;      /* the destination key */
    list_t *list_expires; /* the list's bindings, earliest expiry first; owns them */
    mutex_t *lock;
} satlist_t;

typedef struct sat_db_ops_t {
    int (*init)(void);
    int (*shutdown)(void);
    void (*pool_init)(satpool_t *pool);
    void (*pool_clear)(satpool_t *pool);
    int (*save)(satentry_t *entry);
    int (*save_data)(satentry_t *entry, const vbuf_t *data);
    int (*remove)(satentry_t *entry, int fromexpire);
    void (*remove_entry)(satentry_t *entry);
    int (*loadall)(void);
    int (*expire)(time_t now);
    int (*create)(struct connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destaddr, const char *destkey);
    void (*restore)(struct connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const char *destkey);
    void (*persist)(satarg_t *arg);
    int (*add_if_new)(satpool_t *pool, const char *destkey, satentry_t *entry);
    int (*clear)(void);
} sat_db_ops_t;

/* BACKEND_TC or BACKEND_LEVELDB; any other value changes nothing */
void sat_db_setbackend(backend_t backend);

int sat_db_init(void);
int sat_db_shutdown(void);
void sat_db_pool_init(satpool_t *pool);
void sat_db_pool_clear(satpool_t *pool);
int sat_db_save(satentry_t *entry);
int sat_db_save_data(satentry_t *entry, const vbuf_t *data);
int sat_db_remove(satentry_t *entry, int fromexpire);
void sat_db_remove_entry(satentry_t *entry);
int sat_db_loadall(void);
int sat_db_expire(time_t now);
/* Finds or makes the binding of sourceaddr for destkey, fills it from the
 * message, sets ORIGSOURCEADDR and replaces *sourceaddr by the pool
 * address: 0; or 17 when the pool has no address for it. destaddr is the
 * message's destination (kept by THREADED IGNORE_DESTADDR pools). */
int sat_db_create(struct connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destaddr, const char *destkey);
void sat_db_restore(struct connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const char *destkey);
void sat_db_persist(satarg_t *arg);
/* 0, or -1 when the pool address is taken for that key (entry not added) */
int sat_db_add_if_new(satpool_t *pool, const char *destkey, satentry_t *entry);
int sat_db_clear(void);
/* nothing: the pools export their entries themselves */
void sat_db_export(FILE *out);

/* key := first, "/", destkey */
void sat_buildkey(vbuf_t *key, const char *first, const char *destkey);
/* the list of destkey, locked; created when missing and createit is set,
 * else NULL (not locked) */
satlist_t *satpool_getlist(satpool_t *pool, const char *destkey, int createit);
/* deletes the old spool file of an entry that came from one (PERSISTFILES) */
int sat_file_remove(satentry_t *entry);
/* orders by expire, then by identity: no two entries compare equal */
int satentry_compare_expire(const void *a, const void *b);
void satlist_free(void *list);

ZORV_END_DECLS

#endif
