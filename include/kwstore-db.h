/* The keyword store as the rest of the daemon sees it: one call per
 * operation, answered by the back end chosen at start-up (BACKEND_KWSTORE)
 * or by a neutral result (0, NULL, nothing). Unlike the other kinds it has
 * no operations until its setter runs.
 *
 * kwstore_db_setbackend runs once on the main thread before
 * kwstore_db_init; the calls read the operations unlocked. */
#ifndef ZORV_KWSTORE_DB_H
#define ZORV_KWSTORE_DB_H

#include "kwstoretype.h"
#include "pbuf.h"
#include "storage.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dynconf3_t dynconf3_t;

typedef struct kwstore_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    void (*refresh)(dynconf3_t *dc3);
    int (*add)(kwentry_t *entry, const char *source, const char *dest, const char *keyword,
               int usesource);
    pbuf_t *(*get)(const char *source, const char *dest, const char *keyword, int usesource);
    void (*remove)(const char *source, const char *dest, const char *keyword, int usesource);
    /* a store handle of the back end (hash file or LevelDB) */
    pbuf_t *(*get_entries)(void *handle, const char *key);
    int (*update_record)(void *handle, const char *key, const vbuf_t *value);
    int (*clear)(void);
    int (*expire)(void);
} kwstore_db_ops_t;

/* BACKEND_TC or BACKEND_LEVELDB: that back end's operations; anything else
 * clears all but get_entries and update_record. */
void kwstore_db_setbackend(backend_t backend);
void kwstore_db_setops(const kwstore_db_ops_t *ops);
void kwstore_db_getops(kwstore_db_ops_t *ops);

int kwstore_db_init(void);
void kwstore_db_shutdown(void);
void kwstore_db_refresh(dynconf3_t *dc3);
int kwstore_db_add(kwentry_t *entry, const char *source, const char *dest, const char *keyword,
                   int usesource);
pbuf_t *kwstore_db_get(const char *source, const char *dest, const char *keyword, int usesource);
void kwstore_db_remove(const char *source, const char *dest, const char *keyword, int usesource);
pbuf_t *kwstore_db_get_entries(void *handle, const char *key);
int kwstore_db_update_record(void *handle, const char *key, const vbuf_t *value);
int kwstore_db_clear(void);
int kwstore_db_expire(void);

ZORV_END_DECLS

#endif
