/* Reply-address bindings in the LevelDB store "sat", draining an old hash
 * file of the same store. Reached through the reply-address dispatch. */
#ifndef ZORV_SAT_LEVELDB_H
#define ZORV_SAT_LEVELDB_H

#include "sat-db.h"

ZORV_BEGIN_DECLS

int sat_leveldb_init(void);
int sat_leveldb_shutdown(void);
int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *data);
void sat_leveldb_remove_entry(satentry_t *entry);
/* the old hash file's bindings, then the store's; expired records are
 * deleted, other refused ones stay. 0 or -1 without a store. */
int sat_leveldb_loadall(void);

ZORV_END_DECLS

#endif
