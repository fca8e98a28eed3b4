/* The keyword store in the LevelDB database "kwstore". Entries are never
 * deleted. Adds and updates of one key are serialised here (read, append
 * or rewrite, write back); any thread may call. Reached through the
 * keyword-store dispatch. */
#ifndef ZORV_KWSTORE_LEVELDB_H
#define ZORV_KWSTORE_LEVELDB_H

#include "dynconf3.h"
#include "kwstoretype.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* opens the hash back end (its locks and file 1), then the database; 0 or
 * -1 */
int kwstore_leveldb_init(void);
void kwstore_leveldb_shutdown(void);
void kwstore_leveldb_refresh(dynconf3_t *snapshot);
int kwstore_leveldb_add(kwentry_t *entry, const char *source, const char *dest, const char *kw,
                        int use_source);
pbuf_t *kwstore_leveldb_get(const char *source, const char *dest, const char *kw, int use_source);
void kwstore_leveldb_remove(const char *source, const char *dest, const char *kw,
                            int use_source);
/* the entry list of key in the handle db (ldb_t), NULL when absent */
pbuf_t *kwstore_leveldb_get_entries(void *db, const char *key);
int kwstore_leveldb_update_record(void *db, const char *key, const vbuf_t *value);

ZORV_END_DECLS

#endif
