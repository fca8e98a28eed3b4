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

ldb_t *ldb_open(const char *name);
void ldb_close(ldb_t *store);
int ldb_read_vbuf(ldb_t *store, const vbuf_t *key, vbuf_t *value);
int ldb_update_record(ldb_t *store, const vbuf_t *key, const vbuf_t *value);

ZORV_END_DECLS

#endif
