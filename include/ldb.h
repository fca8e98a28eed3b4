/* LevelDB stores under the spool directory.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_LDB_H
#define ZORV_LDB_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct ldb_t ldb_t;

/* opens, creating it when missing, <spool directory>/leveldb/<name>; NULL
 * on failure */
ldb_t *ldb_open(const char *name);
void ldb_close(ldb_t *store);
/* value cleared, then the key's value (empty when absent or without a
 * store); 0, or -1 on a read error */
int ldb_read_vbuf(ldb_t *store, const vbuf_t *key, vbuf_t *value);
/* writes the record, or deletes the key for an empty or NULL value; 0, or
 * -1 on a write error; 0 without a store */
int ldb_update_record(ldb_t *store, const vbuf_t *key, const vbuf_t *value);

ZORV_END_DECLS

#endif
